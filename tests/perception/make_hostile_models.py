#!/usr/bin/python3
"""Writes the crafted model files of the load bounds into the onnx_graph fuzz corpus.

usage: make_hostile_models.py OUTDIR

Each is a few hundred bytes whose nodes read constants only, so the interpreter computes them at load:
  fold_plane.onnx     one Resize of a 2 x 4 constant by 4096 x 4096: a plane of 2^27 floats (512 MiB)
  fold_planes.onnx    four such planes, each its own Resize
  fold_conv.onnx      a 2048 x 2048 plane convolved with a 512 x 512 kernel, both resized constants
  fold_chain_N.onnx   N Resizes of 1 MiB each (N = 4, 8, 16): the cost grows with the file (the bench)
Every file has one graph input, so the fuzz target also runs what loads.
"""

import os
import sys

import onnx
from onnx import TensorProto, helper


def resize(name, source, scale_h, scale_w):
    scales = helper.make_node("Constant", [], [name + "_s"], value=helper.make_tensor(
        name + "_sv", TensorProto.FLOAT, [4], [1.0, 1.0, float(scale_h), float(scale_w)]))
    node = helper.make_node("Resize", [source, "", name + "_s"], [name], mode="nearest")
    return [scales, node]


def constant(name, h, w):
    return helper.make_node("Constant", [], [name], value=helper.make_tensor(
        name + "_v", TensorProto.FLOAT, [1, 1, h, w], [0.5] * (h * w)))


def save(out, name, nodes, result):
    # The result is added to the graph's input, so the graph has a node to run.
    nodes = nodes + [helper.make_node("Add", ["x", result], ["y"])]
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="")
    model.ir_version = 8
    path = os.path.join(out, name + ".onnx")
    with open(path, "wb") as f:
        f.write(model.SerializeToString())
    return path


def main(out):
    os.makedirs(out, exist_ok=True)
    save(out, "fold_plane", [constant("c", 2, 4)] + resize("p", "c", 4096, 4096), "p")
    nodes = [constant("c", 2, 4)]
    for k in range(4):
        nodes += resize(f"p{k}", "c", 4096, 4096)
    nodes += [helper.make_node("Add", ["p0", "p1"], ["q0"]), helper.make_node("Add", ["p2", "p3"], ["q1"]),
              helper.make_node("Add", ["q0", "q1"], ["q"])]
    save(out, "fold_planes", nodes, "q")
    nodes = [constant("c", 1, 1)] + resize("img", "c", 2048, 2048) + resize("k", "c", 512, 512)
    nodes += [helper.make_node("Conv", ["img", "k"], ["conv"], kernel_shape=[512, 512])]
    save(out, "fold_conv", nodes, "conv")
    for n in (4, 8, 16):
        # 1 x 1 resized by 512 x 512: 256 Ki floats (1 MiB) a node.
        nodes = [constant("c", 1, 1)]
        for k in range(n):
            nodes += resize(f"p{k}", "c", 512, 512)
        sum_of = "p0"
        for k in range(1, n):
            nodes.append(helper.make_node("Add", [sum_of, f"p{k}"], [f"s{k}"]))
            sum_of = f"s{k}"
        save(out, f"fold_chain_{n}", nodes, sum_of)


if __name__ == "__main__":
    main(sys.argv[1])
