// A type-erased value: one copyable value of any type behind one owning
// pointer. Copies are deep and share nothing.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace orvanta {

class Any {
 public:
  class PlaceHolder {
   public:
    virtual ~PlaceHolder() = default;
    /// A new, separately owned copy of the content.
    virtual PlaceHolder* Clone() const = 0;
  };

  template <typename T>
  class Holder : public PlaceHolder {
   public:
    explicit Holder(const T& value) : held_(value) {}
    explicit Holder(T&& value) : held_(std::move(value)) {}
    PlaceHolder* Clone() const override { return new Holder<T>(held_); }
    T held_;
  };

  Any() = default;

  /// Holds a copy of `value`. An allocation failure leaves the Any empty.
  template <typename T, typename D = std::decay_t<T>,
            typename = std::enable_if_t<!std::is_same<D, Any>::value>>
  Any(T&& value)  // NOLINT(google-explicit-constructor): a value converts to an Any
      : holder_(new (std::nothrow) Holder<D>(std::forward<T>(value))) {}

  Any(const Any& other) : holder_(other.holder_ != nullptr ? other.holder_->Clone() : nullptr) {}
  Any(Any&& other) noexcept : holder_(std::exchange(other.holder_, nullptr)) {}

  Any& operator=(const Any& other) {
    if (this != &other) Any(other).swap(*this);
    return *this;
  }
  Any& operator=(Any&& other) noexcept {
    Any(std::move(other)).swap(*this);
    return *this;
  }

  virtual ~Any() { delete holder_; }

  void swap(Any& other) noexcept { std::swap(holder_, other.holder_); }
  bool empty() const { return holder_ == nullptr; }

  template <typename T>
  friend T* AnyCast(Any& any);
  template <typename T>
  friend const T* AnyCast(const Any& any);

 private:
  PlaceHolder* holder_ = nullptr;
};

/// The held value as a T, or nullptr when the Any is empty or holds another
/// type.
template <typename T>
T* AnyCast(Any& any) {
  auto* holder = dynamic_cast<Any::Holder<T>*>(any.holder_);
  return holder != nullptr ? &holder->held_ : nullptr;
}

template <typename T>
const T* AnyCast(const Any& any) {
  const auto* holder = dynamic_cast<const Any::Holder<T>*>(any.holder_);
  return holder != nullptr ? &holder->held_ : nullptr;
}

}  // namespace orvanta
