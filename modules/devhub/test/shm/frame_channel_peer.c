/* A peer process of a frame channel written only from the channel's
 * documented layout, sharing no code with the project: a 72-byte header
 * (init flag at 0, process-shared mutex at 8, users at 48, capacity at 52,
 * length at 56, bytes 60-63 reserved and never touched, stamp at 64), the
 * payload behind it, the data semaphore NAME_sem and the empty semaphore
 * NAME_sem_empty. It takes no lock but the header mutex.
 *
 *   frame_channel_peer write NAME CAPACITY COUNT   frames 0..COUNT-1
 *   frame_channel_peer read  NAME CAPACITY COUNT   checks frames 0..COUNT-1
 *   frame_channel_peer hold  NAME CAPACITY         attaches, waits for a
 *       line on stdin, then writes one frame over the whole payload (a
 *       process whose channel was cut short dies here)
 *   frame_channel_peer collect NAME CAPACITY      takes every frame until a
 *       line comes on stdin, then prints one line per frame taken: its
 *       stamp, its length and its first 16 bytes in hex
 *
 * Each says "ready" on stdout once attached.
 *
 * Frame i has length FrameLength(i), stamp 1000 + i and bytes Byte(i, j).
 * Exit status 0 when every step succeeded. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kHeader = 72, kWaitSeconds = 20 };

static pthread_mutex_t* Mutex(unsigned char* base) { return (pthread_mutex_t*)(base + 8); }
static int32_t* Field(unsigned char* base, int offset) { return (int32_t*)(base + offset); }

static int FrameLength(int i, int capacity) { return 1 + (i * 37) % capacity; }
static unsigned char Byte(int i, int j) { return (unsigned char)(i * 31 + j * 7 + 1); }

static int Deadline(struct timespec* at) {
  if (clock_gettime(CLOCK_REALTIME, at) != 0) return -1;
  at->tv_sec += kWaitSeconds;
  return 0;
}

static int Wait(sem_t* sem) {
  struct timespec at;
  int rc;
  if (Deadline(&at) != 0) return -1;
  do {
    rc = sem_timedwait(sem, &at);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

/* Like Wait, but for at most `ms` milliseconds. */
static int WaitMs(sem_t* sem, int ms) {
  struct timespec at;
  int rc;
  if (clock_gettime(CLOCK_REALTIME, &at) != 0) return -1;
  at.tv_nsec += (long)ms * 1000000L;
  at.tv_sec += at.tv_nsec / 1000000000L;
  at.tv_nsec %= 1000000000L;
  do {
    rc = sem_timedwait(sem, &at);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

static int StdinHasLine(void) {
  struct pollfd p = {0, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

static int Lock(unsigned char* base) {
  int rc = pthread_mutex_lock(Mutex(base));
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(Mutex(base));
    rc = 0;
  }
  return rc;
}

static void PostIfZero(sem_t* sem) {
  int value = 0;
  if (sem_getvalue(sem, &value) == 0 && value == 0) sem_post(sem);
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const char* mode = argv[1];
  const char* name = argv[2];
  const int capacity = atoi(argv[3]);
  const int count = argc > 4 ? atoi(argv[4]) : 0;
  const size_t total = (size_t)capacity + kHeader;
  char sem_name[300];
  char empty_name[300];
  snprintf(sem_name, sizeof(sem_name), "/%s_sem", name);
  snprintf(empty_name, sizeof(empty_name), "/%s_sem_empty", name);

  /* Attach: open or create, size, map, set the mutex up once, register. */
  const int fd = shm_open(name, O_RDWR | O_CREAT, 0600);
  if (fd == -1) return 3;
  sem_t* sem = sem_open(sem_name, O_CREAT, 0600, 0);
  sem_t* empty = sem_open(empty_name, O_CREAT, 0600, 0);
  if (sem == SEM_FAILED || empty == SEM_FAILED) return 4;
  if (ftruncate(fd, (off_t)total) != 0) return 5;
  unsigned char* base = mmap(NULL, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (base == MAP_FAILED) return 6;
  if (base[0] == 0) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(Mutex(base), &attr);
    pthread_mutexattr_destroy(&attr);
    base[0] = 1;
  }
  if (Lock(base) != 0) return 7;
  PostIfZero(empty);
  *Field(base, 48) += 1;
  *Field(base, 52) = capacity;
  pthread_mutex_unlock(Mutex(base));
  printf("ready\n");
  fflush(stdout);

  int status = 0;
  if (strcmp(mode, "write") == 0) {
    for (int i = 0; i < count && status == 0; ++i) {
      if (Wait(empty) != 0) {
        status = 10;
        break;
      }
      if (Lock(base) != 0) return 11;
      const int length = FrameLength(i, capacity);
      for (int j = 0; j < length; ++j) base[kHeader + j] = Byte(i, j);
      *Field(base, 56) = length;
      const uint64_t stamp = 1000u + (uint64_t)i;
      memcpy(base + 64, &stamp, sizeof(stamp));
      PostIfZero(sem);
      pthread_mutex_unlock(Mutex(base));
    }
  } else if (strcmp(mode, "read") == 0) {
    for (int i = 0; i < count && status == 0; ++i) {
      if (Wait(sem) != 0) {
        status = 20;
        break;
      }
      if (Lock(base) != 0) return 21;
      const int length = *Field(base, 56);
      uint64_t stamp = 0;
      memcpy(&stamp, base + 64, sizeof(stamp));
      if (stamp != 1000u + (uint64_t)i || length != FrameLength(i, capacity)) {
        fprintf(stderr, "frame %d: stamp %llu length %d\n", i, (unsigned long long)stamp, length);
        status = 22;
      }
      for (int j = 0; status == 0 && j < length; ++j) {
        if (base[kHeader + j] != Byte(i, j)) status = 23;
      }
      PostIfZero(empty);
      pthread_mutex_unlock(Mutex(base));
    }
  } else if (strcmp(mode, "collect") == 0) {
    typedef struct {
      uint64_t stamp;
      int length;
      unsigned char head[16];
    } Taken;
    size_t taken = 0;
    size_t room = 1024;
    Taken* frames = malloc(room * sizeof(Taken));
    if (frames == NULL) return 40;
    while (!StdinHasLine()) {
      if (WaitMs(sem, 100) != 0) continue;
      if (Lock(base) != 0) return 41;
      if (taken == room) {
        room *= 2;
        frames = realloc(frames, room * sizeof(Taken));
        if (frames == NULL) return 42;
      }
      Taken* t = &frames[taken++];
      t->length = *Field(base, 56);
      memcpy(&t->stamp, base + 64, sizeof(t->stamp));
      memset(t->head, 0, sizeof(t->head));
      if (t->length > 0 && t->length <= capacity) {
        memcpy(t->head, base + kHeader, t->length < 16 ? (size_t)t->length : 16u);
      }
      PostIfZero(empty);
      pthread_mutex_unlock(Mutex(base));
    }
    for (size_t i = 0; i < taken; ++i) {
      printf("%llu %d ", (unsigned long long)frames[i].stamp, frames[i].length);
      for (int j = 0; j < 16; ++j) printf("%02x", frames[i].head[j]);
      printf("\n");
    }
    fflush(stdout);
    free(frames);
  } else if (strcmp(mode, "hold") == 0) {
    char line[16];
    if (fgets(line, sizeof(line), stdin) == NULL) status = 30;
    if (Lock(base) != 0) return 31;
    memset(base + kHeader, 0x5A, (size_t)capacity);
    *Field(base, 56) = capacity;
    pthread_mutex_unlock(Mutex(base));
  } else {
    return 2;
  }

  /* Detach: the last user removes the names. */
  if (Lock(base) == 0) {
    *Field(base, 48) -= 1;
    const int last = *Field(base, 48) <= 0;
    pthread_mutex_unlock(Mutex(base));
    if (last) {
      sem_unlink(sem_name);
      sem_unlink(empty_name);
      shm_unlink(name);
    }
  }
  munmap(base, total);
  sem_close(sem);
  sem_close(empty);
  return status;
}
