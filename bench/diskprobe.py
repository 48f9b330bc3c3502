"""The disk's own limit for taking messages: the commit that torvane makes of each received
message, done as fast as the disk allows with nothing else between, in batches as large as the
load's client sessions (the most torvane's group commit can gather when each session has one
message on its way at a time).

    commit_rate(workdir, count, batch, size) -> {"rate": files per second, "seconds": ...,
                                                 "batch": batch}

The pattern, as torvane's queue files go: an empty work file made ahead in a "reserve" folder
inside the queue directory, opened, written from its start (`size` bytes); for a batch of more
than one file, every file's writeback is started first (sync_file_range), then each file's data
is synced (fdatasync) and renamed into the queue directory under a fresh name that must not
exist yet (renameat2 with RENAME_NOREPLACE, the next name on EEXIST), then the queue directory is
synced once for the batch. A committed file goes back to the reserve (a rename, as a delivered
file does), so that the directory stays the size it has under a steady load.
"""
import ctypes
import errno
import os
import time
from concurrent.futures import ThreadPoolExecutor

SYNC_THREADS = 9  # torvane: SYNC_POOL_THREADS helpers and the calling thread

_libc = ctypes.CDLL(None, use_errno=True)
_AT_FDCWD = -100
_RENAME_NOREPLACE = 1
_SYNC_FILE_RANGE_WRITE = 2
_libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
_libc.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]


def _rename_noreplace(src, dst):
    if _libc.renameat2(_AT_FDCWD, src.encode(), _AT_FDCWD, dst.encode(), _RENAME_NOREPLACE) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), dst)


def _publish(src, queue, counter):
    """Renames src to the first free "<counter>.in" in queue; returns the name and next counter."""
    for _ in range(1000):
        dst = os.path.join(queue, "%08x.in" % counter)
        counter += 1
        try:
            _rename_noreplace(src, dst)
            return dst, counter
        except OSError as e:
            if e.errno != errno.EEXIST:
                raise
    raise OSError(errno.EEXIST, "no free name", queue)


def commit_rate(workdir, count, batch, size):
    queue = os.path.join(workdir, "probe-queue")
    reserve = os.path.join(queue, "reserve")
    os.makedirs(reserve, exist_ok=True)
    ready = []
    for i in range(batch):
        p = os.path.join(reserve, "%08x.wrm" % i)
        open(p, "wb").close()
        ready.append(p)
    data = (b"x" * 75 + b"\r\n") * (size // 77 + 1)
    data = data[:size]
    dir_fd = os.open(queue, os.O_RDONLY | os.O_DIRECTORY)
    counter = 0
    done = 0
    pool = ThreadPoolExecutor(SYNC_THREADS)
    t0 = time.monotonic()
    try:
        while done < count:
            n = min(batch, count - done)
            fds = []
            for p in ready[:n]:
                fd = os.open(p, os.O_WRONLY)
                os.write(fd, data)
                os.ftruncate(fd, size)
                fds.append(fd)
            if n > 1:
                for fd in fds:
                    _libc.sync_file_range(fd, 0, 0, _SYNC_FILE_RANGE_WRITE)
            # (os.fdatasync lets go of the interpreter's lock while it waits)
            list(pool.map(os.fdatasync, fds))
            published = []
            for p, fd in zip(ready[:n], fds):
                dst, counter = _publish(p, queue, counter)
                published.append(dst)
            os.fsync(dir_fd)
            for fd in fds:
                os.close(fd)
            done += n
            # Delivered: back to the reserve under the old names.
            for dst, p in zip(published, ready[:n]):
                os.rename(dst, p)
        seconds = time.monotonic() - t0
    finally:
        pool.shutdown()
        os.close(dir_fd)
    return {"rate": count / seconds, "seconds": seconds, "batch": batch}
