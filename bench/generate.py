#!/usr/bin/python3
"""Lays out a synthetic host installation for the benchmark: <root>/App/Utils (empty, the tools
are copied in by the runner) and <root>/App/Plugins holding a seeded, repeatable tree.

Every file is 2 KiB. One file in ten is selected: its name ends in .kvx, in a mix of cases, so
that Salvadex and xcopy's *.kvx pick exactly the same files. Folders nest up to four levels
below Plugins, spread so that a tree of F files has about F/20 folders.
"""
import argparse
import os
import random
import shutil

SIZES = {
    "small": 1_000,
    "medium": 20_000,
    "large": 100_000,
}
FILES_PER_FOLDER = 20
SELECTED_EVERY = 10
FILE_BYTES = 2048
KVX_SUFFIXES = [".kvx", ".KVX", ".Kvx"]
OTHER_SUFFIXES = [".dat", ".dll", ".txt", ".ini", ".png"]


def folder_paths(rng, count):
    """`count` distinct relative folder paths, parents listed before their children."""
    paths = []
    frontier = [""]
    while len(paths) < count:
        parent = rng.choice(frontier)
        depth = parent.count(os.sep) + 1 if parent else 0
        name = "pkg%04d" % len(paths) if depth == 0 else "sub%04d" % len(paths)
        path = os.path.join(parent, name) if parent else name
        paths.append(path)
        if depth < 3:
            frontier.append(path)
    return paths


def generate(root, files, seed):
    rng = random.Random(seed)
    app = os.path.join(root, "App")
    plugins = os.path.join(app, "Plugins")
    if os.path.exists(app):
        shutil.rmtree(app)
    os.makedirs(os.path.join(app, "Utils"))
    folders = folder_paths(rng, max(1, files // FILES_PER_FOLDER))
    for folder in folders:
        os.makedirs(os.path.join(plugins, folder))
    payload = bytes(rng.getrandbits(8) for _ in range(FILE_BYTES))
    selected = set(rng.sample(range(files), files // SELECTED_EVERY))
    for index in range(files):
        folder = folders[index % len(folders)]
        if index in selected:
            suffix = KVX_SUFFIXES[rng.randrange(len(KVX_SUFFIXES))]
        else:
            suffix = OTHER_SUFFIXES[rng.randrange(len(OTHER_SUFFIXES))]
        name = "f%06d%s" % (index, suffix)
        with open(os.path.join(plugins, folder, name), "wb") as out:
            out.write(payload)
    return {"files": files, "selected": len(selected), "folders": len(folders)}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("size", choices=sorted(SIZES))
    parser.add_argument("root", help="folder to lay the installation out in (its App is replaced)")
    parser.add_argument("--seed", type=int, default=20240601)
    args = parser.parse_args()
    print(generate(args.root, SIZES[args.size], args.seed))


if __name__ == "__main__":
    main()
