"""The README's C example, built from the README itself, run from the top
folder of the repository: its glove frame is the bundled right hand's open
pose, so it must print every joint of the right hand at its open angle."""
import subprocess
import sys

import bundled_hand

example, resources = sys.argv[1], sys.argv[2]
run = subprocess.run([example], capture_output=True, text=True)
if run.returncode != 0:
    sys.exit(f"the example failed (exit {run.returncode}):\n{run.stdout}{run.stderr}")
printed = dict(line.split() for line in run.stdout.splitlines())
pose = bundled_hand.open_pose(resources, "right")
wrong = [f"{name}: printed {printed.get(name)}, the open pose has {angle}"
         for name, angle in pose.items()
         if name not in printed or abs(float(printed[name]) - angle) > 1e-4]
if wrong or len(printed) != len(pose):
    sys.exit("\n".join(wrong) + f"\nprinted:\n{run.stdout}")
