# A fleet's whole work on one Ansible host in one module call: the bundle
# (base64 on stdin) is unpacked into a new private work folder and the runner
# started there under coreutils' timeout, so that the limit holds on the host.
# Its lines go to stdout, which Ansible brings back. The folder is removed
# afterwards when the runner could not remove it itself (killed by the limit).
# Standard library only, started as: python3 -S -c CODE TMP PREFIX LIMIT LOCK keep|remove
import base64
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

tmp, prefix, limit, lock, keep = sys.argv[1:6]
bundle = base64.b64decode(sys.stdin.buffer.read())
try:
    work = tempfile.mkdtemp(prefix=prefix, dir=tmp)
except OSError as error:
    # Status 5: the controller shows this last line of stderr as the host's reason.
    print(f"cannot make a work folder in {tmp}: {error.strerror}", file=sys.stderr)
    sys.exit(5)
status = 5
try:
    with tarfile.open(fileobj=io.BytesIO(bundle)) as tar:
        tar.extractall(work)
    os.chmod(work, 0o700)
    command = ["timeout", "--kill-after=30", limit, sys.executable, "-S", "-m",
               "primebench_compare.fleet.host", "--work", work, "--lock", lock]
    sys.stdout.flush()
    status = subprocess.call(command + ([] if keep == "keep" else ["--remove"]), cwd=work)
    if status < 0:
        status = 128 - status
finally:
    # 0, 1 and 4 are the runner's own ends, after which it removed its folder itself.
    if keep != "keep" and status not in (0, 1, 4):
        shutil.rmtree(work, ignore_errors=True)
sys.exit(status)
