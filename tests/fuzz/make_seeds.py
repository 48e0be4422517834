#!/usr/bin/env python3
"""Writes the binary seed inputs of fuzz_engine_step and fuzz_dynamic_models
into tests/fuzz/corpus/ (the YAML seeds of fuzz_config are written by hand).
The layouts are those described at the top of each fuzz target."""
import math
import pathlib
import struct

corpus = pathlib.Path(__file__).resolve().parent / "corpus"

# ---- fuzz_engine_step: 8 selector bytes, then whole vh_glove_frame structures

RAW_HEADER, RAW_SIDE, LEFT, RAW_MASK, NULL_SOURCE, CALIBRATE, QUERIES = (1 << i for i in range(7))
FIT = 0x80


def pose(x, y, z, angle=0.0):
    c, s = math.cos(angle), math.sin(angle)
    return [x, y, z, c, 0.0, s, 0.0, 1.0, 0.0, -s, 0.0, c]


def glove_frame(side, timestamp, curl, mask=31, world_mask=0, nan_slot=None, stage=0):
    """Five fingertips on arcs curling toward the palm, in the bundled hand's glove frame."""
    mirror = -1.0 if side == 1 else 1.0
    base_x = [0.030, 0.095, 0.095, 0.090, 0.080]
    base_y = [0.035, 0.025, 0.005, -0.015, -0.032]
    length = [0.060, 0.075, 0.082, 0.078, 0.062]
    tips = []
    for i in range(5):
        a = curl * (0.8 if i == 0 else 1.6)
        x = base_x[i] + length[i] * math.cos(a)
        z = -length[i] * math.sin(a)
        y = base_y[i] + 0.02 - 0.05 * curl if i == 0 else base_y[i]
        tips.append(pose(x, mirror * y, z, 1.5 * a))
    if nan_slot is not None:
        tips[nan_slot][1] = float("nan")
    # reserved (not read by the library) carries the calibration stage index
    header = struct.pack("<IIQQdiIII", 1104, 2, 0, 10, timestamp, side, mask, world_mask, stage)
    body = b"".join(struct.pack("<12d", *p) for p in [pose(0, 0, 0)] + tips + tips)
    frame = header + body
    assert len(frame) == 1104
    return frame


def engine_input(flags, engine, buffer, queries, frames, output_size=48):
    return struct.pack("<BBBBI", flags, engine, buffer, queries, output_size) + b"".join(frames)


def write(folder, name, data):
    path = corpus / folder
    path.mkdir(parents=True, exist_ok=True)
    (path / name).write_bytes(data)


E = "engine_step"
write(E, "relaxed_right_close", engine_input(CALIBRATE | QUERIES, 0, 0, 0,
                                              [glove_frame(0, 1.0, 0.1)]))
write(E, "curling_full_stage", engine_input(QUERIES, 1, 4, 1,
                                             [glove_frame(0, 2.0, 0.2), glove_frame(0, 2.1, 0.6),
                                              glove_frame(0, 2.1, 0.9)]))
write(E, "left_physics", engine_input(LEFT | QUERIES, 2, 0, 2,
                                       [glove_frame(1, 3.0, 0.4, world_mask=31)]))
write(E, "basic_fit", engine_input(CALIBRATE, FIT, 0, 0,
                                    [glove_frame(0, 4.0, 0.0, stage=0), glove_frame(0, 4.1, 0.05, stage=1),
                                     glove_frame(0, 4.2, 0.6, stage=2)]))
write(E, "nan_tip_raw_mask", engine_input(RAW_MASK | CALIBRATE, 0, 2, 3,
                                           [glove_frame(0, 6.0, 0.3, mask=29, nan_slot=2, stage=3)]))

# ---- fuzz_dynamic_models: 6 selector bytes, 19 bone lengths, 10 landmark coordinates

PALM, STEM = 1 << 1, 1 << 5
LEFT_SIDE = 1 << 0

# Template landmarks of the right hand (m), and the palm frame they span.
landmarks = [(0.01791378856, 0.02917817421, 0.02529839985),
             (-0.0110400066222, 0.0373887227753, 0.0856472995507),
             (-0.0163691827829, 0.00946094353832, 0.0857296730851),
             (-0.00970091940494, -0.0132089374615, 0.0813390002479),
             (0.00228678626667, -0.0376494808459, 0.0752327396856)]


def sub(a, b): return [a[i] - b[i] for i in range(3)]
def dot(a, b): return sum(a[i] * b[i] for i in range(3))
def unit(a): return [v / math.sqrt(dot(a, a)) for v in a]


y_axis = unit(landmarks[2])
across = sub(landmarks[1], landmarks[4])
x_axis = unit(sub(across, [y_axis[i] * dot(across, y_axis) for i in range(3)]))
palm_xy = [c for l in landmarks for c in (dot(l, x_axis), dot(l, y_axis))]

# thumb: metacarpal, proximal, distal; the others: metacarpal, proximal, intermediate, distal
bones = [0.045, 0.035, 0.030] + [0.065, 0.043, 0.025, 0.022] * 4
assert len(bones) == 19


def models_input(flags, bone_mask, downstream, lengths, palm, stem=b"", landmark_shape=0):
    head = struct.pack("<B", flags) + struct.pack("<I", bone_mask)[:3]
    head += struct.pack("<BB", landmark_shape, downstream)
    return head + struct.pack("<19d", *lengths) + struct.pack("<10d", *palm) + stem


M = "dynamic_models"
ALL = (1 << 19) - 1
write(M, "all_bones_template_palm", models_input(PALM, ALL, 0, bones, palm_xy))
write(M, "left_some_bones_hand_model", models_input(LEFT_SIDE, 0b1010110, 1, bones, palm_xy))
write(M, "right_scaled_physics", models_input(PALM, ALL, 2, [b * 1.1 for b in bones],
                                               [v * 0.95 for v in palm_xy]))
write(M, "wearer_stem", models_input(STEM, 0b111, 0, bones, palm_xy, stem=b"wearer_01.calib"))
write(M, "bad_landmark_list", models_input(PALM, 0, 0, bones, palm_xy, landmark_shape=0b10))
write(M, "zero_and_negative", models_input(0, 0b11, 0, [0.0, -0.01] + bones[2:], palm_xy))
