#!/usr/bin/python3
"""The power-cut file system keeps what was flushed and loses what was not, names being durable.

Mounting takes root and /dev/fuse: elsewhere the whole file is skipped (exit code 77)."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'power_cut_fs.py')
SKIPPED = 77


def write(path, content, flush, mode='wb'):
    with open(path, mode) as out:
        out.write(content)
        out.flush()
        if flush:
            os.fsync(out.fileno())


def read(path):
    with open(path, 'rb') as source:
        return source.read()


def running(pid):
    # A server that has ended may wait a while for its reaper: a zombie has ended.
    try:
        return read('/proc/%d/stat' % pid).rsplit(b')', 1)[1].split()[0] not in (b'Z', b'X')
    except FileNotFoundError:
        return False


class PowerCut(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix='power-cut-test.')
        self.backing = os.path.join(self.state, 'backing')
        self.mount = os.path.join(self.state, 'mount')
        os.mkdir(self.backing)
        os.mkdir(self.mount)
        self.pid_file = os.path.join(self.state, 'pid')
        subprocess.run([sys.executable, FS, 'mount', self.backing, self.mount, '--pid-file',
                        self.pid_file, '--log', os.path.join(self.state, 'log')], check=True)
        self.addCleanup(self.unmount)

    def unmount(self):
        subprocess.run(['umount', self.mount], check=True)
        # The server ends once its mount has gone.
        pid = int(read(self.pid_file))
        for _ in range(100):
            if not running(pid):
                break
            time.sleep(0.05)
        else:
            self.fail('the server still runs after its unmount')
        subprocess.run(['rm', '-rf', self.state], check=True)

    def path(self, name):
        return os.path.join(self.mount, name)

    def cut(self):
        subprocess.run([sys.executable, FS, 'cut', self.mount], check=True)

    def test_a_flushed_file_survives_and_an_unflushed_one_is_empty(self):
        for sync in (os.fsync, os.fdatasync):
            with self.subTest(sync=sync.__name__):
                with open(self.path('flushed'), 'wb') as out:
                    out.write(b'flushed bytes')
                    out.flush()
                    sync(out.fileno())
                write(self.path('unflushed'), b'unflushed bytes', flush=False)

                self.cut()

                self.assertEqual(read(self.path('flushed')), b'flushed bytes')
                self.assertEqual(read(self.path('unflushed')), b'', 'a new file keeps its name')

    def test_an_unflushed_rewrite_goes_back_to_the_old_bytes_and_size(self):
        old = bytes(range(256)) * 40
        for name, rewrite in (('longer', old + b'appended'), ('shorter', b'short'),
                              ('same size', b'x' * len(old))):
            with self.subTest(name):
                write(self.path(name), old, flush=True)
                write(self.path(name), rewrite, flush=False)
                # Seen once through the mount, so that the kernel holds the new bytes and size.
                self.assertEqual(read(self.path(name)), rewrite)
                self.assertEqual(os.stat(self.path(name)).st_size, len(rewrite))

                self.cut()

                self.assertEqual(os.stat(self.path(name)).st_size, len(old))
                self.assertEqual(read(self.path(name)), old)

    def test_writes_in_place_and_appends_are_undone(self):
        write(self.path('file'), b'0123456789', flush=True)
        with open(self.path('file'), 'r+b') as out:
            out.seek(3)
            out.write(b'abc')
        write(self.path('file'), b'tail', flush=False, mode='ab')

        self.cut()

        self.assertEqual(read(self.path('file')), b'0123456789')

    def test_a_rename_keeps_its_name_but_not_the_unflushed_bytes(self):
        write(self.path('copy.partial'), b'the whole copy', flush=False)
        os.rename(self.path('copy.partial'), self.path('copy'))
        write(self.path('gone'), b'removed', flush=True)
        os.unlink(self.path('gone'))
        os.mkdir(self.path('folder'))

        self.cut()

        self.assertEqual(sorted(os.listdir(self.mount)), ['copy', 'folder'])
        self.assertEqual(read(self.path('copy')), b'')

    def test_a_flush_after_a_rename_counts(self):
        write(self.path('copy.partial'), b'the whole copy', flush=False)
        os.rename(self.path('copy.partial'), self.path('copy'))
        fd = os.open(self.path('copy'), os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        # A later rewrite under the new name goes back to what that flush made durable.
        write(self.path('copy'), b'rewritten', flush=False)

        self.cut()

        self.assertEqual(read(self.path('copy')), b'the whole copy')

    def test_a_rename_over_a_file_keeps_the_new_one_and_its_durable_bytes(self):
        write(self.path('target'), b'old target', flush=False)
        write(self.path('replacement'), b'new target', flush=True)
        os.rename(self.path('replacement'), self.path('target'))

        self.cut()

        self.assertEqual(read(self.path('target')), b'new target')

    def test_a_truncate_is_undone(self):
        write(self.path('by name'), b'0123456789', flush=True)
        os.truncate(self.path('by name'), 3)
        write(self.path('by handle'), b'0123456789', flush=True)
        with open(self.path('by handle'), 'r+b') as out:
            os.ftruncate(out.fileno(), 100)

        self.cut()

        self.assertEqual(read(self.path('by name')), b'0123456789')
        self.assertEqual(read(self.path('by handle')), b'0123456789')

    def test_a_write_back_makes_everything_durable(self):
        write(self.path('file'), b'written long ago', flush=False)
        subprocess.run([sys.executable, FS, 'write-back', self.mount], check=True)
        write(self.path('file'), b'just now', flush=False)

        self.cut()

        self.assertEqual(read(self.path('file')), b'written long ago')

    def test_programs_start_from_the_mount(self):
        # Wine maps the programs it starts; so does the host's loader.
        write(self.path('true'), read('/bin/true'), flush=True)
        os.chmod(self.path('true'), 0o755)
        subprocess.run([self.path('true')], check=True)

    def test_commands_fail_where_nothing_is_mounted(self):
        command = subprocess.run([sys.executable, FS, 'cut', self.state], stderr=subprocess.DEVNULL)
        self.assertNotEqual(command.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.state, '.power-cut')))


if __name__ == '__main__':
    if os.geteuid() != 0 or not os.path.exists('/dev/fuse'):
        print('skipped: mounting the power-cut file system takes root and /dev/fuse')
        sys.exit(SKIPPED)
    unittest.main()
