"""Real-looking pairs built from what the machine has: two CPython standard
libraries as tar files, two CPython shared libraries, and a SQLite database
before and after a day's changes. A pair whose parts are not installed is
left out. Files are made once and reused."""
import glob
import io
import os
import random
import shutil
import sqlite3
import sys
import tarfile

PYENV = os.path.expanduser("~/.pyenv/versions")


def _python_dir(minor):
    found = sorted(glob.glob(os.path.join(PYENV, f"3.{minor}.*")))
    return found[-1] if found else None


def _stdlib_tar(version_dir, minor, path):
    """The standard library's .py files (no site-packages, no tests' data),
    in name order with fixed metadata, so that the file depends on the
    sources alone."""
    root = os.path.join(version_dir, "lib", f"python3.{minor}")
    names = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in ("site-packages", "__pycache__"))
        names += [os.path.join(folder, f) for f in sorted(files) if f.endswith(".py")]
    partial = path + ".part"
    with tarfile.open(partial, "w", format=tarfile.USTAR_FORMAT) as tar:
        for name in names:
            info = tarfile.TarInfo(os.path.relpath(name, root))
            with open(name, "rb") as source:
                data = source.read()
            info.size, info.mtime, info.mode = len(data), 0, 0o644
            tar.addfile(info, io.BytesIO(data))
    os.replace(partial, path)


def _database(path, rng, rows):
    connection = sqlite3.connect(path)
    connection.execute("create table orders (id integer primary key, customer text, item text, amount real, note text)")
    connection.executemany("insert into orders values (?, ?, ?, ?, ?)",
                           ((i, f"customer {rng.randrange(5000)}", f"item {rng.randrange(900)}",
                             rng.randrange(100000) / 100, "note " * rng.randrange(8)) for i in range(rows)))
    connection.execute("create index by_customer on orders (customer)")
    connection.commit()
    connection.close()


def _changed_database(source, path, rng, rows):
    """The database after updates to 2% of the rows, deletions of 1% and 5%
    more rows inserted."""
    shutil.copyfile(source, path + ".part")
    connection = sqlite3.connect(path + ".part")
    for _ in range(rows // 50):
        connection.execute("update orders set amount = ?, note = ? where id = ?",
                           (rng.randrange(100000) / 100, "changed", rng.randrange(rows)))
    for _ in range(rows // 100):
        connection.execute("delete from orders where id = ?", (rng.randrange(rows),))
    connection.executemany("insert into orders values (?, ?, ?, ?, ?)",
                           ((rows + i, f"customer {rng.randrange(5000)}", f"item {rng.randrange(900)}",
                             rng.randrange(100000) / 100, "new") for i in range(rows // 20)))
    connection.commit()
    connection.close()
    os.replace(path + ".part", path)


def make(folder, names):
    """{case name: (source, target)} for the wanted names this machine can make."""
    os.makedirs(folder, exist_ok=True)
    cases = {}
    old, new = _python_dir(11), _python_dir(12)
    if "stdlib-tar" in names and old and new:
        paths = [os.path.join(folder, f"stdlib-3.{minor}.tar") for minor in (11, 12)]
        for (version_dir, minor), path in zip(((old, 11), (new, 12)), paths):
            if not os.path.exists(path):
                _stdlib_tar(version_dir, minor, path)
        cases["stdlib-tar"] = tuple(paths)
    if "libpython" in names and old and new:
        libraries = [os.path.join(d, "lib", f"libpython3.{m}.so.1.0") for d, m in ((old, 11), (new, 12))]
        if all(os.path.exists(p) for p in libraries):
            cases["libpython"] = tuple(libraries)
    if "sqlite" in names:
        rows = 400_000
        before, after = os.path.join(folder, "orders-before.db"), os.path.join(folder, "orders-after.db")
        if not os.path.exists(before):
            _database(before + ".part", random.Random(7), rows)
            os.replace(before + ".part", before)
        if not os.path.exists(after):
            _changed_database(before, after, random.Random(8), rows)
        cases["sqlite"] = (before, after)
    return cases


if __name__ == "__main__":
    for name, (source, target) in make(sys.argv[1], sys.argv[2].split(",")).items():
        print(name, os.path.getsize(source), os.path.getsize(target))
