#!/usr/bin/python3
"""Python class of one ROS message, with Debian's genpy.

  generate_python.py MSG_FILE -p PACKAGE -o OUT_DIR -I PKG:DIR... [--md5 SUM]

--md5 replaces the sum that genpy computes from the fields by SUM: for the
types whose C++ traits carry the sum their outside publishers announce, so
that Python subscribers and publishers (rostopic, rosbag) connect to the C++
nodes instead of failing on an md5 mismatch.
"""
import argparse
import os
import re
import sys

import genmsg.command_line
import genpy.generator


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("msg_file")
    parser.add_argument("-p", dest="package", required=True)
    parser.add_argument("-o", dest="out_dir", required=True)
    parser.add_argument("-I", dest="include_path", action="append", default=[])
    parser.add_argument("--md5")
    args = parser.parse_args(argv)
    if args.md5 is not None and not re.fullmatch(r"[0-9a-f]{32}", args.md5):
        print("generate_python.py: --md5 wants 32 lower-case hex digits, not %r" % args.md5, file=sys.stderr)
        return 2

    os.makedirs(args.out_dir, exist_ok=True)
    search_path = genmsg.command_line.includepath_to_dict(args.include_path)
    status = genpy.generator.MsgGenerator().generate_messages(args.package, [args.msg_file], args.out_dir,
                                                              search_path)
    if status or args.md5 is None:
        return status

    name = os.path.splitext(os.path.basename(args.msg_file))[0]
    path = os.path.join(args.out_dir, "_%s.py" % name)
    with open(path) as f:
        text = f.read()
    text, count = re.subn(r'^(  _md5sum = )"[0-9a-f]{32}"$', r'\g<1>"%s"' % args.md5, text, flags=re.M)
    if count != 1:
        print("generate_python.py: %s: expected one _md5sum line, found %d" % (path, count), file=sys.stderr)
        os.remove(path)
        return 1
    with open(path, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
