"""The bundled hand's open pose by joint name, read from its pose library and
metadata with plain text matching (no YAML library needed)."""
import os
import re


def open_pose(resources, side):
    hand = os.path.join(resources, "hands", "dynamic_openxr_hand")
    with open(os.path.join(hand, "pose_library.yaml")) as f:
        library = f.read()
    block = re.search(r"- name: open\n(.*?)\n  - name:", library, re.S).group(1)
    angles = {finger: [float(v) for v in values.split(",")]
              for finger, values in re.findall(r"^ +(\w+): \[([^\]]*)\]", block, re.M)}
    with open(os.path.join(hand, "resources", "pinocchio", "metadata.yaml")) as f:
        metadata = f.read()
    side_block = re.search(r"^%s:\n(.*?)(?=^\S|\Z)" % side, metadata, re.S | re.M).group(1)
    names = re.search(r"pose_joint_names:\n((?: {4}\w+: \[[^\]]*\]\n)+)", side_block).group(1)
    pose = {}
    for finger, joints in re.findall(r"(\w+): \[([^\]]*)\]", names):
        for joint, angle in zip([j.strip() for j in joints.split(",")], angles[finger]):
            pose[joint] = angle
    return pose
