#!/usr/bin/python3
"""A file system for tests that forgets, on command, every byte that was written but not flushed.

It passes every operation through to a backing folder at once. Names are durable as soon as they
are made (a create, a mkdir, a rename, an unlink), as in a journaling file system; a file's
bytes are durable only once it has been flushed (fsync or fdatasync; a close is no flush). A
"cut" puts every file that was written since its last flush back to the bytes and size it had
then, wherever it has been renamed to since: a newly created file that was never flushed is left
empty under its name. That is what a power cut does to a real disk's cache.

    power_cut_fs.py mount BACKING MOUNTPOINT [--pid-file FILE] [--log FILE]
    power_cut_fs.py cut MOUNTPOINT         the power goes: unflushed bytes are lost
    power_cut_fs.py write-back MOUNTPOINT  everything written so far becomes durable

`mount` returns once the file system is mounted, its server running in the background; unmount
it with `umount` (the server then ends). Both commands speak to the server through the file
`.power-cut` at the root of the mount, which no listing shows: writing "cut" or "write-back" to
it does the same, and the write returns once it is done. The server runs one operation at a
time, so a cut never falls in the middle of another operation.
"""

import argparse
import errno
import logging
import os
import stat
import sys
import time

CONTROL = '/.power-cut'
# A file handle that no open of a real file returns: the control file's.
CONTROL_HANDLE = 2**62


def log_line(path, text):
    if path:
        with open(path, 'a') as log:
            log.write('%s %s\n' % (time.strftime('%H:%M:%S'), text))


def make_operations(fuse):
    class PowerCutOperations(fuse.Operations):
        use_ns = True
        # Operations on a file that was removed while open come without a path: the handle
        # serves.
        flag_nullpath_ok = 1

        def __init__(self, backing, pid_file, log):
            self.backing = os.path.realpath(backing)
            self.pid_file = pid_file
            self.log = log
            # The durable bytes of every file written since its last flush, by the backing
            # file's inode number, so that a rename keeps them.
            self.durable = {}

        def real(self, path):
            return self.backing + path

        # Durability.

        def remember(self, fd=None, path=None):
            """Keeps a file's durable bytes before its first change since its last flush."""
            info = os.fstat(fd) if fd is not None else os.lstat(self.real(path))
            if not stat.S_ISREG(info.st_mode) or info.st_ino in self.durable:
                return
            # A handle opened for writing only cannot read: the file is opened again.
            source = '/proc/self/fd/%d' % fd if fd is not None else self.real(path)
            reader = os.open(source, os.O_RDONLY)
            try:
                self.durable[info.st_ino] = read_all(reader)
            finally:
                os.close(reader)

        def forget_if_last_name(self, path):
            """A file whose last name goes is gone: its inode number may come back for another."""
            try:
                info = os.lstat(self.real(path))
            except FileNotFoundError:
                return
            if stat.S_ISREG(info.st_mode) and info.st_nlink == 1:
                self.durable.pop(info.st_ino, None)

        def cut(self):
            restored = []
            for folder, _, names in os.walk(self.backing):
                for name in names:
                    path = os.path.join(folder, name)
                    info = os.lstat(path)
                    if not stat.S_ISREG(info.st_mode) or info.st_ino not in self.durable:
                        continue
                    content = self.durable.pop(info.st_ino)
                    fd = os.open(path, os.O_WRONLY)
                    try:
                        os.ftruncate(fd, len(content))
                        os.pwrite(fd, content, 0)
                    finally:
                        os.close(fd)
                    restored.append('%s (%d bytes, back to %d)' % (
                        path[len(self.backing):], info.st_size, len(content)))
            # What is left had no name any more: nothing of it survives a cut.
            self.durable.clear()
            log_line(self.log, 'cut: %d files back to their flushed bytes: %s' %
                     (len(restored), ', '.join(sorted(restored))))

        def write_back(self):
            log_line(self.log, 'write-back: %d files made durable' % len(self.durable))
            self.durable.clear()

        # The server's life.

        def init(self, path):
            if self.pid_file:
                with open(self.pid_file, 'w') as out:
                    out.write('%d\n' % os.getpid())
            log_line(self.log, 'mounted over %s' % self.backing)

        # Files and their bytes.

        def getattr(self, path, fh=None):
            if path == CONTROL:
                now = time.time_ns()
                return dict(st_mode=stat.S_IFREG | 0o600, st_nlink=1, st_size=0, st_ino=1,
                            st_atime=now, st_mtime=now, st_ctime=now)
            info = os.fstat(fh) if fh is not None and fh != CONTROL_HANDLE else \
                os.lstat(self.real(path))
            return dict(st_mode=info.st_mode, st_nlink=info.st_nlink, st_size=info.st_size,
                        st_ino=info.st_ino, st_uid=info.st_uid, st_gid=info.st_gid,
                        st_rdev=info.st_rdev, st_blocks=info.st_blocks,
                        st_blksize=info.st_blksize, st_atime=info.st_atime_ns,
                        st_mtime=info.st_mtime_ns, st_ctime=info.st_ctime_ns)

        def open(self, path, flags):
            if path == CONTROL:
                return CONTROL_HANDLE
            if flags & os.O_TRUNC:
                self.remember(path=path)
            # The kernel gives every write its offset, appends included.
            return os.open(self.real(path), flags & ~(os.O_APPEND | os.O_CREAT | os.O_EXCL))

        def create(self, path, mode, fi=None):
            if path == CONTROL:
                return CONTROL_HANDLE
            try:
                fd = os.open(self.real(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)
            except FileExistsError:
                # Made meanwhile by another: an open like any other.
                return os.open(self.real(path), os.O_RDWR)
            # A new file's durable content is nothing; an inode number seen before is reused.
            self.durable[os.fstat(fd).st_ino] = b''
            return fd

        def read(self, path, size, offset, fh):
            if fh == CONTROL_HANDLE:
                return b''
            return os.pread(fh, size, offset)

        def write(self, path, data, offset, fh):
            if fh == CONTROL_HANDLE:
                return self.command(data)
            self.remember(fd=fh)
            return os.pwrite(fh, data, offset)

        def truncate(self, path, length, fh=None):
            if path == CONTROL or fh == CONTROL_HANDLE:
                return 0
            if fh is not None:
                self.remember(fd=fh)
                os.ftruncate(fh, length)
            else:
                self.remember(path=path)
                os.truncate(self.real(path), length)
            return 0

        def fsync(self, path, datasync, fh):
            if fh != CONTROL_HANDLE:
                self.durable.pop(os.fstat(fh).st_ino, None)
            return 0

        def release(self, path, fh):
            if fh != CONTROL_HANDLE:
                os.close(fh)
            return 0

        def command(self, data):
            words = data.decode(errors='replace').split()
            if words == ['cut']:
                self.cut()
            elif words == ['write-back']:
                self.write_back()
            else:
                raise fuse.FuseOSError(errno.EINVAL)
            return len(data)

        # Names: durable at once.

        def readdir(self, path, fh):
            return ['.', '..'] + os.listdir(self.real(path))

        def readlink(self, path):
            return os.readlink(self.real(path))

        def mknod(self, path, mode, dev):
            os.mknod(self.real(path), mode, dev)

        def mkdir(self, path, mode):
            os.mkdir(self.real(path), mode)

        def rmdir(self, path):
            os.rmdir(self.real(path))

        def unlink(self, path):
            self.forget_if_last_name(path)
            os.unlink(self.real(path))

        def symlink(self, target, source):
            os.symlink(source, self.real(target))

        def link(self, target, source):
            os.link(self.real(source), self.real(target))

        def rename(self, old, new):
            if os.path.lexists(self.real(new)) and \
                    os.lstat(self.real(new)).st_ino != os.lstat(self.real(old)).st_ino:
                self.forget_if_last_name(new)
            os.rename(self.real(old), self.real(new))

        def chmod(self, path, mode):
            os.chmod(self.real(path), mode)

        def chown(self, path, uid, gid):
            os.chown(self.real(path), uid, gid, follow_symlinks=False)

        def utimens(self, path, times=None):
            if times is None:
                os.utime(self.real(path), follow_symlinks=False)
            else:
                os.utime(self.real(path), ns=times, follow_symlinks=False)

        def access(self, path, amode):
            if path != CONTROL and not os.access(self.real(path), amode):
                raise fuse.FuseOSError(errno.EACCES)

        def statfs(self, path):
            info = os.statvfs(self.backing)
            return {key: getattr(info, key) for key in (
                'f_bsize', 'f_frsize', 'f_blocks', 'f_bfree', 'f_bavail', 'f_files', 'f_ffree',
                'f_favail', 'f_flag', 'f_namemax')}

        # Extended attributes (Wine keeps DOS attributes in them).

        def getxattr(self, path, name, position=0):
            return os.getxattr(self.real(path), name, follow_symlinks=False)

        def setxattr(self, path, name, value, options, position=0):
            os.setxattr(self.real(path), name, value, options, follow_symlinks=False)

        def listxattr(self, path):
            return os.listxattr(self.real(path), follow_symlinks=False)

        def removexattr(self, path, name):
            os.removexattr(self.real(path), name, follow_symlinks=False)

    return PowerCutOperations


def read_all(fd):
    chunks = []
    offset = 0
    while True:
        chunk = os.pread(fd, 1 << 20, offset)
        if not chunk:
            return b''.join(chunks)
        chunks.append(chunk)
        offset += len(chunk)


def mount(arguments):
    import fusepy
    if arguments.log:
        # What the file system could not do, said by fusepy, goes to the log too.
        logging.basicConfig(filename=arguments.log, level=logging.WARNING)
    operations = make_operations(fusepy)(arguments.backing, arguments.pid_file, arguments.log)
    # The server must hold no descriptor of its caller's (a pipe someone reads to its end).
    os.closerange(3, 65536)
    fusepy.FUSE(
        operations, arguments.mountpoint, foreground=False, nothreads=True, fsname='power_cut',
        # The inode numbers of the backing files: Wine tells files apart by them.
        use_ino=True,
        # A file removed or replaced while open goes at once, rather than under a hidden name
        # that listings would show.
        hard_remove=True,
        # Nothing the kernel knows of a file outlives a cut: no cached names or attributes,
        # and (without kernel_cache or auto_cache) a file's cached pages go at each open.
        attr_timeout=0, entry_timeout=0, negative_timeout=0,
        big_writes=True, max_write=1 << 17)
    return 0


def send(arguments, command):
    # Written to a folder that is not (or no longer) mounted, the command would make a file.
    if not os.path.ismount(arguments.mountpoint):
        print('power_cut_fs: nothing is mounted over %s' % arguments.mountpoint, file=sys.stderr)
        return 1
    with open(os.path.join(arguments.mountpoint, CONTROL[1:]), 'w') as control:
        control.write(command)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    commands = parser.add_subparsers(dest='command', required=True)
    mounting = commands.add_parser('mount')
    mounting.add_argument('backing')
    mounting.add_argument('mountpoint')
    mounting.add_argument('--pid-file')
    mounting.add_argument('--log')
    for name in ('cut', 'write-back'):
        commands.add_parser(name).add_argument('mountpoint')
    arguments = parser.parse_args()
    if arguments.command == 'mount':
        for name in ('backing', 'pid_file', 'log'):
            value = getattr(arguments, name)
            if value:
                # The server works from the root folder once it runs in the background.
                setattr(arguments, name, os.path.abspath(value))
        return mount(arguments)
    return send(arguments, arguments.command)


if __name__ == '__main__':
    sys.exit(main())
