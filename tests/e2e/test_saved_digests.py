"""save over a synthetic mbox writes every attachment, and each saved file's
digest equals the decoded digest that inspect reports for its part."""
import os
import subprocess
import sys

from tw import BIN, check, temp_dir, finish

here = os.path.dirname(os.path.abspath(__file__))
generator = os.path.join(here, "..", "..", "bench", "gen_mail.py")
checker = os.path.join(here, "..", "..", "bench", "check_saved_digests.py")

work = temp_dir()
mbox = os.path.join(work, "synthetic.mbox")
subprocess.run([sys.executable, generator, mbox, "3"], check=True, capture_output=True)
result = subprocess.run([sys.executable, checker, BIN, mbox, work], capture_output=True, text=True)
print(result.stdout, end="")
check("every attachment saved with its digest", result.returncode == 0, result.stdout + result.stderr)
finish()
