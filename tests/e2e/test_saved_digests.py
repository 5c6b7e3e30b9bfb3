"""save over a synthetic mbox writes every attachment, and each saved file's
digest equals the decoded digest that inspect reports for its part."""
import os
import subprocess
import sys

from tw import BIN, check, temp_dir, finish

here = os.path.dirname(os.path.abspath(__file__))
generator = os.path.normpath(os.path.join(here, "..", "..", "..", "shared", "bench", "gen_mbox.py"))
checker = os.path.normpath(os.path.join(here, "..", "..", "bench", "check_saved_digests.py"))
if not os.path.exists(generator):
    print(f"skipped: no synthetic mail generator at {generator}")
    print("0 passed, 0 failed")
    sys.exit(0)

work = temp_dir()
mbox = os.path.join(work, "synthetic.mbox")
subprocess.run([sys.executable, generator, mbox, "3"], check=True, capture_output=True)
result = subprocess.run([sys.executable, checker, BIN, mbox, work], capture_output=True, text=True)
print(result.stdout, end="")
check("every attachment saved with its digest", result.returncode == 0, result.stdout + result.stderr)
finish()
