"""Real-looking pairs built from what the machine has: two CPython standard
libraries as tar files, two CPython shared libraries, a SQLite database
before and after a day's changes, and a 3 GiB ext4 image of a standard
library before and after files were removed and added (mkfs.ext4 -d, then
debugfs). And update pairs made by no one here, from published artefacts of
fixed versions (pip download, from PyPI): native libraries of consecutive
wheel releases (numpy's extension, 7.5 MB; pyarrow's libarrow, 62 MB) and a
project's consecutive source tarballs, uncompressed (SQLAlchemy, 64 MB, its
sdist's own order and times); and a distribution package's data tar from
two security updates (Debian's libpython3.11, apt-get download, then
dpkg-deb --fsys-tarfile, 7.7 MB). A pair whose parts are not installed or cannot
be fetched is left out. Files are made once and reused."""
import glob
import io
import os
import random
import shutil
import subprocess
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


def _ext4_image(tree, path, size):
    """An ext4 file system of `size` bytes holding `tree`, made by mkfs.ext4
    -d with a fixed UUID and time, so that the image depends on the tree."""
    with open(path + ".part", "wb") as image:
        image.truncate(size)
    env = dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000")
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-U", "6c3f0e2a-3c1d-4a39-9d64-0d1b3d1c7e10",
                    "-E", "hash_seed=6c3f0e2a-3c1d-4a39-9d64-0d1b3d1c7e10,root_owner=0:0", "-d", tree,
                    path + ".part"], check=True, env=env)
    os.replace(path + ".part", path)


def _changed_image(source, path, tree, rng):
    """The image after a day's changes, made in place by debugfs: files
    removed, files written from `tree`, a folder made."""
    shutil.copyfile(source, path + ".part")
    names = sorted(n for n in os.listdir(tree) if n.endswith(".py"))
    commands = [f"rm /{n}" for n in rng.sample(names, 20)]
    commands += ["mkdir /added"] + [f"write {os.path.join(tree, n)} /added/{n}" for n in rng.sample(names, 40)]
    script = path + ".commands"
    with open(script, "w") as out:
        out.write("\n".join(commands) + "\n")
    env = dict(os.environ, E2FSPROGS_FAKE_TIME="1700086400")
    subprocess.run(["debugfs", "-w", "-f", script, path + ".part"], check=True, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.unlink(script)
    os.replace(path + ".part", path)


# case: (project, two consecutive versions, the member of each artefact;
# None for the sdist, gunzipped whole).
PUBLISHED = {
    "numpy-so": ("numpy", ("1.26.3", "1.26.4"), "numpy/core/_multiarray_umath.cpython-312-x86_64-linux-gnu.so"),
    "libarrow": ("pyarrow", ("15.0.1", "15.0.2"), "pyarrow/libarrow.so.1500"),
    "sqlalchemy-tar": ("SQLAlchemy", ("2.0.29", "2.0.30"), None),
}


# A Debian package whose two versions bookworm and bookworm-security carry.
DEBIAN_PACKAGE = ("libpython3.11", ("3.11.2-6+deb12u8", "3.11.2-6+deb12u9"))


def _debian_data_tars(folder):
    package, versions = DEBIAN_PACKAGE
    paths = [os.path.join(folder, f"deb-data-{version}.tar") for version in versions]
    for version, path in zip(versions, paths):
        if os.path.exists(path):
            continue
        fetched = os.path.join(folder, "fetched")
        os.makedirs(fetched, exist_ok=True)
        done = subprocess.run(["apt-get", "download", "-q", f"{package}={version}"], cwd=fetched,
                              capture_output=True)
        found = [f for f in os.listdir(fetched) if f.startswith(f"{package}_{version.replace(':', '%3a')}")]
        if done.returncode != 0 or not found:
            return None
        with open(path + ".part", "wb") as out:
            subprocess.run(["dpkg-deb", "--fsys-tarfile", os.path.join(fetched, found[0])], stdout=out, check=True)
        os.replace(path + ".part", path)
    return tuple(paths)


def _published(folder, name):
    """The pair of PUBLISHED[name], fetched once; None when pip cannot."""
    import gzip
    import zipfile
    project, versions, member = PUBLISHED[name]
    paths = [os.path.join(folder, f"{name}-{version}") for version in versions]
    for version, path in zip(versions, paths):
        if os.path.exists(path):
            continue
        fetched = os.path.join(folder, "fetched")
        os.makedirs(fetched, exist_ok=True)
        kind = (["--no-binary=:all:"] if member is None else
                ["--only-binary=:all:", "--python-version", "3.12", "--platform", "manylinux2014_x86_64"])
        done = subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--no-deps", *kind,
                               "--no-build-isolation", "-d", fetched, f"{project}=={version}"], capture_output=True)
        found = [f for f in os.listdir(fetched) if f.lower().startswith(f"{project.lower()}-{version}")]
        if done.returncode != 0 or not found:
            return None
        artefact = os.path.join(fetched, found[0])
        with open(path + ".part", "wb") as out:
            if member is None:
                with gzip.open(artefact) as sdist:
                    shutil.copyfileobj(sdist, out)
            else:
                with zipfile.ZipFile(artefact) as wheel:
                    out.write(wheel.read(member))
        os.replace(path + ".part", path)
    return tuple(paths)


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
    if "ext4-image" in names and old and shutil.which("mkfs.ext4") and shutil.which("debugfs"):
        # A 3 GiB disk image, mostly empty space, holding a standard library;
        # the size can be changed with VARNICK_BENCH_IMAGE_MIB.
        size = int(os.environ.get("VARNICK_BENCH_IMAGE_MIB", "3072")) << 20
        tree = os.path.join(old, "lib", "python3.11")
        before = os.path.join(folder, f"ext4-{size >> 20}-before.img")
        after = os.path.join(folder, f"ext4-{size >> 20}-after.img")
        if not os.path.exists(before):
            _ext4_image(tree, before, size)
        if not os.path.exists(after):
            _changed_image(before, after, tree, random.Random(9))
        cases["ext4-image"] = (before, after)
    if "deb-data-tar" in names and shutil.which("apt-get") and shutil.which("dpkg-deb"):
        pair = _debian_data_tars(folder)
        if pair:
            cases["deb-data-tar"] = pair
    for name in PUBLISHED:
        if name in names:
            pair = _published(folder, name)
            if pair:
                cases[name] = pair
    return cases


if __name__ == "__main__":
    for name, (source, target) in make(sys.argv[1], sys.argv[2].split(",")).items():
        print(name, os.path.getsize(source), os.path.getsize(target))
