#!/usr/bin/env python3
"""Test release publisher: turns a folder into a signed, chunked game release.

Written apart from the launcher's own code (Python standard library, the
cuts of fastcdc_ref.py, BLAKE3 through b3sum, signatures through minisign),
so that a release it makes is a second opinion on the engine's formats.

  publish_release.py keygen DIR
      Makes DIR/release.key (no password) and DIR/release.pub unless they
      exist, and prints the public key line (56 characters of base64).

  publish_release.py publish --src DIR --out DIR --version V --launch PATH
                             --secret-key FILE [--min N --avg N --max N]
                             [--chunk-base TEXT] [--release-dir NAME]
                             [--chunks-dir DIR] [--format N]
                             [--algorithm TEXT] [--pretty]
      ("publish" may be left out.) Cuts every regular file under --src
      (symbolic links followed; folders themselves are not recorded) into
      FastCDC 2020 chunks with the given sizes (defaults 1024, 4096, 16384),
      names each chunk by its BLAKE3 hash and writes

        OUT/<release-dir>/manifest.json          (release-dir: the version)
        OUT/<release-dir>/manifest.json.minisig
        <chunks-dir>/<first two hex digits>/<all 64>   (default OUT/chunks)

      then prints the manifest's path. Chunks already in place are kept as
      they are, so several versions share one chunk folder. The manifest is
      the engine's compact form (keys in field order, no white space,
      chunk_base always written; --pretty indents it instead); paths are
      relative to --src with "/" between components. --chunk-base only sets
      the manifest's text (default "../chunks/"); it does not move the chunks.
      --format and --algorithm only change what the manifest says (the cuts
      are always FastCDC 2020). Nothing of the engine's manifest rules is
      enforced, so a release that breaks them can be made on purpose; a
      launch path that is not one of the files only draws a warning. OUT
      must not lie inside SRC.

  publish_release.py sign --secret-key FILE MANIFEST
      Signs MANIFEST again (after a test edited it) into MANIFEST.minisig.

Errors go to standard error with exit status 2.
"""

import argparse
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fastcdc_ref import Cutter  # noqa: E402

DEFAULT_SIZES = (1024, 4096, 16384)
DEFAULT_CHUNK_BASE = "../chunks/"
ALGORITHM = "fastcdc-v2020"
KEY_NAME = "release"
# Chunk files per b3sum call: few calls, and well below the argument limit.
HASH_BATCH = 2000


class PublishError(Exception):
    pass


def run_tool(args):
    try:
        done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True)
    except OSError as e:
        raise PublishError(f"cannot run {args[0]}: {e}") from e
    if done.returncode != 0:
        text = (done.stderr or done.stdout).decode("utf-8", "replace").strip()
        raise PublishError(f"{args[0]} failed ({done.returncode}): {text}")
    return done.stdout


def public_key_line(pub_file):
    with open(pub_file, encoding="ascii") as f:
        lines = f.read().splitlines()
    if len(lines) < 2 or len(lines[1]) != 56:
        raise PublishError(f"{pub_file} is not a minisign public key file")
    return lines[1]


def keygen(folder):
    os.makedirs(folder, exist_ok=True)
    key = os.path.join(folder, KEY_NAME + ".key")
    pub = os.path.join(folder, KEY_NAME + ".pub")
    if not (os.path.exists(key) and os.path.exists(pub)):
        run_tool(["minisign", "-G", "-f", "-W", "-p", pub, "-s", key])
    return public_key_line(pub)


def sign(manifest_path, secret_key, comment):
    run_tool(["minisign", "-S", "-s", secret_key, "-m", manifest_path,
              "-x", manifest_path + ".minisig", "-t", comment])


def source_files(src):
    """(relative path with "/", full path) of every regular file, in path order."""
    found = []
    for top, dirs, names in os.walk(src, followlinks=True):
        dirs.sort()
        for name in names:
            full = os.path.join(top, name)
            try:
                if not stat.S_ISREG(os.stat(full).st_mode):
                    continue
            except OSError:
                continue  # a dangling link
            rel = os.path.relpath(full, src).replace(os.sep, "/")
            try:
                rel.encode("utf-8")
            except UnicodeEncodeError:
                raise PublishError(f"file name is not UTF-8: {os.fsencode(rel)!r}") from None
            found.append((rel, full))
    # Code-point order is the UTF-8 byte order the manifest keeps.
    found.sort()
    return found


class ChunkWriter:
    """Writes chunks to a scratch folder, hashes them in batches with b3sum and
    moves each to its name in the chunk folder (one already there stays)."""

    def __init__(self, chunks_dir):
        self.chunks_dir = chunks_dir
        os.makedirs(chunks_dir, exist_ok=True)
        self.scratch = tempfile.mkdtemp(prefix=".publish-", dir=chunks_dir)
        self.pending = []    # scratch file names awaiting a hash
        self.callbacks = []  # for each: called with its hash text
        self.count = 0

    def add(self, data, on_hash):
        name = os.path.join(self.scratch, f"{self.count:08d}")
        self.count += 1
        with open(name, "wb") as f:
            f.write(data)
        self.pending.append(name)
        self.callbacks.append(on_hash)
        if len(self.pending) >= HASH_BATCH:
            self.flush()

    def flush(self):
        if not self.pending:
            return
        out = run_tool(["b3sum", "--no-names", "--"] + self.pending).decode("ascii").split()
        if len(out) != len(self.pending):
            raise PublishError("b3sum gave the wrong number of hashes")
        for name, digest, on_hash in zip(self.pending, out, self.callbacks):
            folder = os.path.join(self.chunks_dir, digest[:2])
            target = os.path.join(folder, digest)
            if os.path.exists(target):
                os.unlink(name)
            else:
                os.makedirs(folder, exist_ok=True)
                os.replace(name, target)
            on_hash(digest)
        self.pending, self.callbacks = [], []

    def close(self):
        shutil.rmtree(self.scratch, ignore_errors=True)


def build_manifest(args, files, chunk_sizes):
    return {
        "format": args.format,
        "version": args.version,
        "launch": args.launch,
        "chunking": {"algorithm": args.algorithm, "min_size": args.min,
                     "avg_size": args.avg, "max_size": args.max},
        "chunk_base": args.chunk_base,
        "files": {path: {"size": size, "chunks": chunks} for path, (size, chunks) in sorted(files.items())},
        "chunk_sizes": dict(sorted(chunk_sizes.items())),
    }


def publish(args):
    if not os.path.isdir(args.src):
        raise PublishError(f"--src {args.src} is not a folder")
    src_real = os.path.realpath(args.src)
    if os.path.commonpath([src_real, os.path.realpath(args.out)]) == src_real:
        raise PublishError("--out must not lie inside --src")
    try:
        cutter = Cutter(args.min, args.avg, args.max)
    except ValueError as e:
        raise PublishError(f"unsupported chunk sizes: {e}") from e
    release_dir = os.path.join(args.out, args.release_dir or args.version)
    chunks_dir = args.chunks_dir or os.path.join(args.out, "chunks")

    files = {}        # path -> (size, [hash text, ...])
    chunk_sizes = {}  # hash text -> length
    writer = ChunkWriter(chunks_dir)
    try:
        for rel, full in source_files(args.src):
            with open(full, "rb") as f:
                data = f.read()
            hashes = []
            files[rel] = (len(data), hashes)
            offset = 0
            for length in cutter.lengths(data):
                hashes.append(None)
                slot = len(hashes) - 1

                def on_hash(digest, hashes=hashes, slot=slot, length=length):
                    hashes[slot] = digest
                    chunk_sizes[digest] = length
                writer.add(data[offset:offset + length], on_hash)
                offset += length
        writer.flush()
    finally:
        writer.close()

    if args.launch not in files:
        print(f"warning: launch {args.launch!r} is not one of the files", file=sys.stderr)
    manifest = build_manifest(args, files, chunk_sizes)
    if args.pretty:
        text = json.dumps(manifest, ensure_ascii=False, indent=2) + "\n"
    else:
        text = json.dumps(manifest, ensure_ascii=False, separators=(",", ":"))
    os.makedirs(release_dir, exist_ok=True)
    manifest_path = os.path.join(release_dir, "manifest.json")
    temp = manifest_path + ".tmp"
    with open(temp, "wb") as f:
        f.write(text.encode("utf-8"))
    os.replace(temp, manifest_path)
    sign(manifest_path, args.secret_key, f"file:manifest.json version:{args.version}")
    return manifest_path


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] not in ("keygen", "publish", "sign", "-h", "--help"):
        argv = ["publish"] + argv
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    k = sub.add_parser("keygen", help="make a key pair and print its public key line")
    k.add_argument("dir")
    s = sub.add_parser("sign", help="sign an edited manifest again")
    s.add_argument("--secret-key", required=True)
    s.add_argument("manifest")
    p = sub.add_parser("publish", help="publish a folder as a release")
    p.add_argument("--src", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--launch", required=True)
    p.add_argument("--secret-key", required=True)
    p.add_argument("--min", type=int, default=DEFAULT_SIZES[0])
    p.add_argument("--avg", type=int, default=DEFAULT_SIZES[1])
    p.add_argument("--max", type=int, default=DEFAULT_SIZES[2])
    p.add_argument("--chunk-base", default=DEFAULT_CHUNK_BASE)
    p.add_argument("--release-dir")
    p.add_argument("--chunks-dir")
    p.add_argument("--format", type=int, default=1)
    p.add_argument("--algorithm", default=ALGORITHM)
    p.add_argument("--pretty", action="store_true")
    args = parser.parse_args(argv)
    try:
        if args.command == "keygen":
            print(keygen(args.dir))
        elif args.command == "sign":
            sign(args.manifest, args.secret_key, "file:manifest.json")
        else:
            print(publish(args))
    except (PublishError, OSError) as e:
        print(f"publish_release: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
