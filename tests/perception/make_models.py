#!/usr/bin/python3
"""Builds the small ONNX models the OCR and icon-detector tests run (opset 13, input "x").

usage: make_models.py OUTDIR

Engine models (behaviour the tests can predict):
  det_map.onnx      [1,3,H,W] -> [1,1,H,W]: a dark pixel of the image becomes a text probability near 1,
                    white and the zero padding stay below 0.3
  det_boxes.onnx    [1,3,32,32] -> [3,6]: a fixed box list (fractions and pixels)
  det_pair.onnx     [1,3,H,W] -> [3,6]: two lines of one top edge (the right one first) and one below
  det_bad.onnx      [1,3,H,W] -> [1,2,H,W]
  rec_dark.onnx     [1,3,48,320] -> [1,40,8]: per 8-column slot, class 1 where the slot is dark, else blank
  rec_bad.onnx      [1,3,48,320] -> [40,8]
  yolo_fixed.onnx   [1,3,640,640] -> [1,5,4]: four fixed anchors (the 1280x720 example among them)
  yolo_noscore.onnx [1,3,640,640] -> [1,4,8]
Reference models (random weights, compared with onnxruntime-web): det_rand, rec_rand, yolo_rand.
Operator graphs: op_<name>.onnx for the operator kinds detection, recognition and YOLO graphs are built of;
their input shapes go to ops.json.
"""

import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
rng = np.random.default_rng(42)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def save(out, name, nodes, x_shape, y_shape, inits=(), y_name="y"):
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
        [helper.make_tensor_value_info(y_name, TensorProto.FLOAT, y_shape)],
        initializer=list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="velkor-tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, name + ".onnx"))


def f32(a):
    return np.asarray(a, dtype=np.float32)


def fixed_output(values, y="y"):
    """Nodes whose output is `values` whatever the input (the input still flows into it, times zero).
    No Reduce* and no broadcasting of a [1, 1] term: OpenCV 4.6 fails on both here."""
    return [helper.make_node("GlobalAveragePool", ["x"], ["p"]),
            helper.make_node("Flatten", ["p"], ["f"], axis=1),
            helper.make_node("MatMul", ["f", "zeros"], ["z0"]),
            helper.make_node("Reshape", ["z0", "values_shape"], ["z"]),
            helper.make_node("Add", ["z", "values"], [y])]


def fixed_inits(values):
    return [const("values", values), const("values_shape", np.array(values.shape, np.int64)),
            const("zeros", np.zeros((3, values.size), np.float32))]


def engine_models(out):
    # Text probability: the channel mean of a normalised white pixel is about 2.44, of black about -1.99,
    # of the padding 0. sigmoid(-4 m - 2) maps them to ~0, ~1 and 0.12.
    # (A 1x1 convolution takes the channel mean: OpenCV 4.6 cannot run ReduceMean over an input whose height
    # and width are left open.)
    # Like a DB network it marks a shrunk kernel of each dark region: a 17 x 17 max-pool of the mean (dark is
    # low) pulls every dark edge in by 8 pixels, about what DB's shrinking takes off a line 30 pixels high,
    # and the detector grows the regions back.
    save(out, "det_map", [
        helper.make_node("Conv", ["x", "mean"], ["m0"], kernel_shape=[1, 1]),
        helper.make_node("MaxPool", ["m0"], ["m"], kernel_shape=[17, 17], pads=[8, 8, 8, 8]),
        helper.make_node("Mul", ["m", "k"], ["s"]),
        helper.make_node("Add", ["s", "b"], ["t"]),
        helper.make_node("Sigmoid", ["t"], ["y"]),
    ], [1, 3, "h", "w"], [1, 1, "h", "w"],
        [const("mean", np.full((1, 3, 1, 1), 1 / 3, np.float32)), const("k", f32([-4.0])), const("b", f32([-2.0]))])

    boxes = f32([[0, 0.9, 0.1, 0.2, 0.5, 0.4],     # fractions of the image
                 [0, 0.4, 0.0, 0.0, 0.5, 0.5],     # below the score threshold
                 [0, 0.8, 10, 20, 1.5, 60]])       # one coordinate over 1: pixels of the network input
    # Fixed 32x32 input: OpenCV 4.6 cannot flatten an input whose size is left open.
    save(out, "det_boxes", fixed_output(boxes), [1, 3, 32, 32], [3, 6], fixed_inits(boxes))

    # Fractions of the picture, so any picture size works (the declared input is only a placeholder: the
    # pooled input does not depend on it). The right line is listed before the left one of the same top.
    pair = f32([[0, 0.9, 0.55, 0.25, 0.95, 0.5],
                [0, 0.9, 0.05, 0.25, 0.45, 0.5],
                [0, 0.9, 0.05, 0.6, 0.45, 0.9]])
    save(out, "det_pair", fixed_output(pair), [1, 3, 32, 32], [3, 6], fixed_inits(pair))

    save(out, "det_bad", [helper.make_node("Slice", ["x", "s0", "s1", "ax"], ["y"])],
         [1, 3, "h", "w"], [1, 2, "h", "w"],
         [const("s0", np.array([0], np.int64)), const("s1", np.array([2], np.int64)),
          const("ax", np.array([1], np.int64))])

    # Recognition: one time step per 8 columns. Class 0 (blank) scores the slot's mean value (+0.1 so the
    # zero padding stays blank), class 1 its negation; the other classes never win.
    classes = 8
    w = np.zeros((classes, 3, 48, 8), np.float32)
    w[0] = 1.0 / (3 * 48 * 8)
    w[1] = -1.0 / (3 * 48 * 8)
    bias = np.full((classes,), -10.0, np.float32)
    bias[0] = 0.1
    bias[1] = 0.0
    rec_nodes = [
        helper.make_node("Conv", ["x", "w", "b"], ["c"], kernel_shape=[48, 8], strides=[48, 8]),
        helper.make_node("Reshape", ["c", "shape"], ["r"]),
        helper.make_node("Transpose", ["r"], ["t"], perm=[0, 2, 1]),
        helper.make_node("Softmax", ["t"], ["y"], axis=2),
    ]
    # Any width reads (a box read again from a crop of another height is wider or narrower); 320 is declared.
    rec_inits = [const("w", w), const("b", bias), const("shape", np.array([1, classes, -1], np.int64))]
    save(out, "rec_dark", rec_nodes, [1, 3, 48, 320], [1, 40, classes], rec_inits)
    save(out, "rec_bad", rec_nodes[:1] + [helper.make_node("Reshape", ["c", "flat"], ["y"])],
         [1, 3, 48, 320], [classes, 40], rec_inits[:2] + [const("flat", np.array([classes, 40], np.int64))])

    anchors = f32([[320, 100, 630, 50],     # cx
                   [320, 100, 320, 600],    # cy
                   [64, 40, 60, 30],        # w
                   [64, 40, 20, 30],        # h
                   [0.9, 0.25, 0.6, 0.2499]])  # score of class 0
    save(out, "yolo_fixed", fixed_output(anchors[None], "output0"), [1, 3, 640, 640], [1, 5, 4],
         fixed_inits(anchors[None]), y_name="output0")
    noscore = np.ones((1, 4, 8), np.float32)
    save(out, "yolo_noscore", fixed_output(noscore), [1, 3, 640, 640], [1, 4, 8],
         fixed_inits(noscore))


def reference_models(out):
    # Detection-like: conv, upsampling back to the input size, sigmoid.
    save(out, "det_rand", [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=[2, 2]),
        helper.make_node("HardSigmoid", ["c1"], ["h1"], alpha=0.2, beta=0.5),
        helper.make_node("Mul", ["c1", "h1"], ["a1"]),
        helper.make_node("Conv", ["a1", "w2", "b2"], ["c2"], kernel_shape=[1, 1]),
        helper.make_node("ConvTranspose", ["c2", "wt"], ["u"], kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Sigmoid", ["u"], ["y"]),
    ], [1, 3, 64, 96], [1, 1, 64, 96], [
        const("w1", rng.normal(0, 0.3, (8, 3, 3, 3)).astype(np.float32)), const("b1", f32(rng.normal(0, 0.1, 8))),
        const("w2", rng.normal(0, 0.3, (4, 8, 1, 1)).astype(np.float32)), const("b2", f32(rng.normal(0, 0.1, 4))),
        const("wt", rng.normal(0, 0.3, (4, 1, 2, 2)).astype(np.float32))])
    # Recognition-like: conv to T time steps, a linear layer over the features, softmax over classes.
    save(out, "rec_rand", [
        helper.make_node("Conv", ["x", "w", "b"], ["c"], kernel_shape=[48, 8], strides=[48, 8]),
        helper.make_node("Reshape", ["c", "shape"], ["r"]),
        helper.make_node("Transpose", ["r"], ["t"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["t", "fc"], ["m"]),
        helper.make_node("Add", ["m", "fb"], ["l"]),
        helper.make_node("Softmax", ["l"], ["y"], axis=2),
    ], [1, 3, 48, 320], [1, 40, 12], [
        const("w", rng.normal(0, 0.05, (16, 3, 48, 8)).astype(np.float32)), const("b", f32(rng.normal(0, 0.1, 16))),
        const("shape", np.array([1, 16, 40], np.int64)),
        const("fc", rng.normal(0, 0.5, (16, 12)).astype(np.float32)), const("fb", f32(rng.normal(0, 0.1, 12)))])
    # YOLO-like head: stride-32 conv, SiLU, 1x1 conv to 4 box rows and 1 score row, flattened anchors.
    save(out, "yolo_rand", [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], kernel_shape=[32, 32], strides=[32, 32]),
        helper.make_node("Sigmoid", ["c1"], ["s1"]),
        helper.make_node("Mul", ["c1", "s1"], ["a1"]),
        helper.make_node("Conv", ["a1", "w2", "b2"], ["c2"], kernel_shape=[1, 1]),
        helper.make_node("Reshape", ["c2", "shape"], ["r"]),
        helper.make_node("Slice", ["r", "row0", "row4", "rows"], ["box"]),
        helper.make_node("Slice", ["r", "row4", "row5", "rows"], ["score"]),
        helper.make_node("Sigmoid", ["score"], ["p"]),
        helper.make_node("Concat", ["box", "p"], ["output0"], axis=1),
    ], [1, 3, 640, 640], [1, 5, 400], [
        const("w1", rng.normal(0, 0.02, (8, 3, 32, 32)).astype(np.float32)), const("b1", f32(rng.normal(0, 0.1, 8))),
        const("w2", rng.normal(0, 0.5, (5, 8, 1, 1)).astype(np.float32)), const("b2", f32(rng.normal(0, 0.1, 5))),
        const("shape", np.array([1, 5, 400], np.int64)), const("row0", np.array([0], np.int64)),
        const("row4", np.array([4], np.int64)), const("row5", np.array([5], np.int64)),
        const("rows", np.array([1], np.int64))],
        y_name="output0")


def unknown_rank_output(name):
    info = helper.make_tensor_value_info(name, TensorProto.FLOAT, [1])
    info.type.tensor_type.ClearField("shape")
    return info


def i64(a):
    return np.asarray(a, dtype=np.int64)


def op_models(out):
    """One small graph per operator kind; returns {name: input shape}."""
    s4 = [1, 4, 8, 8]
    r = lambda *shape: rng.normal(0, 0.5, shape).astype(np.float32)  # noqa: E731
    ops = {
        "Conv": ([helper.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[3, 3], pads=[1, 1, 1, 1])],
                 s4, [const("w", r(6, 4, 3, 3)), const("b", r(6))]),
        "ConvGrouped": ([helper.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[3, 3], pads=[1, 1, 1, 1], group=4)],
                        s4, [const("w", r(4, 1, 3, 3))]),
        "ConvTranspose": ([helper.make_node("ConvTranspose", ["x", "w"], ["y"], kernel_shape=[2, 2], strides=[2, 2])],
                          s4, [const("w", r(4, 2, 2, 2))]),
        "BatchNormalization": ([helper.make_node("BatchNormalization", ["x", "g", "b", "m", "v"], ["y"])], s4,
                               [const("g", r(4)), const("b", r(4)), const("m", r(4)),
                                const("v", np.abs(r(4)) + 0.5)]),
        "Relu": ([helper.make_node("Relu", ["x"], ["y"])], s4, []),
        "Sigmoid": ([helper.make_node("Sigmoid", ["x"], ["y"])], s4, []),
        "HardSigmoid": ([helper.make_node("HardSigmoid", ["x"], ["y"], alpha=1 / 6, beta=0.5)], s4, []),
        "HardSwishAsMul": ([helper.make_node("HardSigmoid", ["x"], ["h"], alpha=1 / 6, beta=0.5),
                            helper.make_node("Mul", ["x", "h"], ["y"])], s4, []),
        "Tanh": ([helper.make_node("Tanh", ["x"], ["y"])], s4, []),
        "Clip": ([helper.make_node("Clip", ["x", "lo", "hi"], ["y"])], s4,
                 [const("lo", f32(-0.2)), const("hi", f32(0.3))]),
        "GeluWithErf": ([helper.make_node("Div", ["x", "sq2"], ["d"]), helper.make_node("Erf", ["d"], ["e"]),
                         helper.make_node("Add", ["e", "one"], ["p"]), helper.make_node("Mul", ["x", "p"], ["q"]),
                         helper.make_node("Mul", ["q", "half"], ["y"])], s4,
                        [const("sq2", f32(np.sqrt(2))), const("one", f32(1)), const("half", f32(0.5))]),
        "AddSubMulDivBroadcast": ([helper.make_node("Add", ["x", "c"], ["a"]), helper.make_node("Sub", ["a", "d"], ["s"]),
                                   helper.make_node("Mul", ["s", "c"], ["m"]), helper.make_node("Div", ["m", "e"], ["y"])],
                                  s4, [const("c", r(1, 4, 1, 1)), const("d", r(1, 4, 8, 8)),
                                       const("e", np.abs(r(1, 4, 1, 1)) + 1)]),
        "PowSqrt": ([helper.make_node("Pow", ["x", "two"], ["p"]), helper.make_node("Add", ["p", "eps"], ["a"]),
                     helper.make_node("Sqrt", ["a"], ["y"])], s4, [const("two", f32(2)), const("eps", f32(1e-5))]),
        "Pow": ([helper.make_node("Pow", ["x", "two"], ["y"])], s4, [const("two", f32(2))]),
        "PowThenAdd": ([helper.make_node("Pow", ["x", "two"], ["p"]), helper.make_node("Add", ["p", "eps"], ["y"])], s4,
                       [const("two", f32(2)), const("eps", f32(0.25))]),
        "PowThenMul": ([helper.make_node("Pow", ["x", "two"], ["p"]), helper.make_node("Mul", ["p", "k"], ["y"])], s4,
                       [const("two", f32(2)), const("k", f32(0.25))]),
        "PowThenAddInput": ([helper.make_node("Pow", ["x", "two"], ["p"]), helper.make_node("Add", ["p", "x"], ["y"])],
                            s4, [const("two", f32(2))]),
        "LayerNormDecomposed": ([helper.make_node("ReduceMean", ["x"], ["m"], axes=[-1]),
                                 helper.make_node("Sub", ["x", "m"], ["d"]),
                                 helper.make_node("Pow", ["d", "two"], ["p"]),
                                 helper.make_node("ReduceMean", ["p"], ["v"], axes=[-1]),
                                 helper.make_node("Add", ["v", "eps"], ["ve"]),
                                 helper.make_node("Sqrt", ["ve"], ["sd"]),
                                 helper.make_node("Div", ["d", "sd"], ["n"]),
                                 helper.make_node("Mul", ["n", "g"], ["ng"]),
                                 helper.make_node("Add", ["ng", "b"], ["y"])], [1, 40, 64],
                                [const("two", f32(2)), const("eps", f32(1e-5)), const("g", r(64)), const("b", r(64))]),
        "Concat": ([helper.make_node("Concat", ["x", "x"], ["y"], axis=1)], s4, []),
        "ResizeNearest": ([helper.make_node("Resize", ["x", "", "sc"], ["y"], mode="nearest")], s4,
                          [const("sc", f32([1, 1, 2, 2]))]),
        "ResizeLinear": ([helper.make_node("Resize", ["x", "", "sc"], ["y"], mode="linear")], s4,
                         [const("sc", f32([1, 1, 2, 2]))]),
        "MaxPool": ([helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2], strides=[2, 2])], s4, []),
        "MaxPoolSame": ([helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[5, 5], pads=[2, 2, 2, 2])], s4, []),
        "AveragePool": ([helper.make_node("AveragePool", ["x"], ["y"], kernel_shape=[2, 2], strides=[2, 2])], s4, []),
        "GlobalAveragePool": ([helper.make_node("GlobalAveragePool", ["x"], ["y"])], s4, []),
        "ReshapeTranspose": ([helper.make_node("Reshape", ["x", "sh"], ["r"]),
                              helper.make_node("Transpose", ["r"], ["y"], perm=[0, 2, 1])], s4,
                             [const("sh", i64([1, 4, 64]))]),
        "Flatten": ([helper.make_node("Flatten", ["x"], ["y"], axis=1)], s4, []),
        "SqueezeUnsqueeze": ([helper.make_node("Squeeze", ["x", "a0"], ["s"]),
                              helper.make_node("Unsqueeze", ["s", "a0"], ["y"])], s4, [const("a0", i64([0]))]),
        "MatMul": ([helper.make_node("MatMul", ["x", "w"], ["y"])], [1, 40, 64], [const("w", r(64, 32))]),
        "Gemm": ([helper.make_node("Gemm", ["x", "w", "b"], ["y"], transB=1)], [1, 64],
                 [const("w", r(32, 64)), const("b", r(32))]),
        "SoftmaxLastAxis": ([helper.make_node("Softmax", ["x"], ["y"], axis=-1)], [1, 40, 12], []),
        "SoftmaxChannelAxis": ([helper.make_node("Softmax", ["x"], ["y"], axis=1)], [1, 16, 4, 8], []),
        "Split": ([helper.make_node("Split", ["x", "parts"], ["a", "b"], axis=1),
                   helper.make_node("Concat", ["b", "a"], ["y"], axis=1)], s4, [const("parts", i64([1, 3]))]),
        "Slice": ([helper.make_node("Slice", ["x", "st", "en", "ax"], ["y"])], s4,
                  [const("st", i64([1, 2])), const("en", i64([3, 7])), const("ax", i64([1, 3]))]),
        "Pad": ([helper.make_node("Pad", ["x", "p"], ["y"])], s4, [const("p", i64([0, 0, 1, 2, 0, 0, 1, 2]))]),
        "ReduceMeanKeep": ([helper.make_node("ReduceMean", ["x"], ["y"], axes=[2, 3], keepdims=1)], s4, []),
        "ShapeGatherReshape": ([helper.make_node("Shape", ["x"], ["s"]),
                                helper.make_node("Gather", ["s", "i"], ["g"], axis=0),
                                helper.make_node("Concat", ["one", "g", "m1"], ["sh"], axis=0),
                                helper.make_node("Reshape", ["x", "sh"], ["y"])], s4,
                               [const("i", i64([1])), const("one", i64([1])), const("m1", i64([-1]))]),
        # YOLOv8's box decoding: distributions over 16 bins, softmax, expectation by a 1x1 conv.
        "DflDecode": ([helper.make_node("Reshape", ["x", "sh"], ["r"]),
                       helper.make_node("Transpose", ["r"], ["t"], perm=[0, 2, 1, 3]),
                       helper.make_node("Softmax", ["t"], ["s"], axis=1),
                       helper.make_node("Conv", ["s", "bins"], ["c"], kernel_shape=[1, 1]),
                       helper.make_node("Reshape", ["c", "sh2"], ["y"])], [1, 64, 100],
                      [const("sh", i64([1, 4, 16, 100])), const("bins", np.arange(16, dtype=np.float32).reshape(1, 16, 1, 1)),
                       const("sh2", i64([1, 4, 100]))]),
    }
    # Detection graphs take images of any size: the same kinds with height and width left open.
    dynamic = ["Conv", "ConvTranspose", "BatchNormalization", "HardSwishAsMul", "Concat", "ResizeNearest",
               "MaxPool", "GlobalAveragePool", "AddSubMulDivBroadcast", "Sigmoid", "ReduceMeanKeep"]
    for name in dynamic:
        nodes, shape, inits = ops[name]
        ops["Open" + name] = (nodes, shape, inits, [shape[0], shape[1], "h", "w"])
    # Exporters often write scalar constants with shape [1] instead of rank 0.
    for name in ["Clip", "GeluWithErf", "PowSqrt", "LayerNormDecomposed"]:
        nodes, shape, inits = ops[name]
        ops[name + "Rank1Constants"] = (nodes, shape, [
            numpy_helper.from_array(numpy_helper.to_array(t).reshape(1), t.name) if len(t.dims) == 0 else t
            for t in inits])
    # The opset 11 forms: Split sizes, Squeeze axes and Clip bounds as attributes.
    ops["SplitOpset11"] = ([helper.make_node("Split", ["x"], ["a", "b"], axis=1, split=[1, 3]),
                            helper.make_node("Concat", ["b", "a"], ["y"], axis=1)], s4, [], s4, 11)
    ops["SplitEqualParts"] = ([helper.make_node("Split", ["x"], ["a", "b"], axis=1),
                               helper.make_node("Concat", ["b", "a"], ["y"], axis=1)], s4, [])
    ops["SqueezeOpset11"] = ([helper.make_node("Squeeze", ["x"], ["s"], axes=[0]),
                              helper.make_node("Unsqueeze", ["s"], ["y"], axes=[0])], s4, [], s4, 11)
    ops["ClipOpset6"] = ([helper.make_node("Clip", ["x"], ["y"], min=-0.2, max=0.3)], s4, [], s4, 6)
    # A product over more depth than one block of the wide product, in rows and columns that leave
    # remainders.
    ops["ConvDeepProduct"] = ([helper.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[3, 3], pads=[1, 1, 1, 1])],
                              [1, 32, 9, 7], [const("w", r(20, 32, 3, 3)), const("b", r(20))])
    # Convolutions of few output channels (computed straight from the input planes with AVX2 or AVX-512):
    # strides, dilations and uneven padding at the borders, 8, 16, 24 and 40 channels, rows wider than a
    # register block.
    ops["ConvFewChannelsStrided"] = ([helper.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[3, 3],
                                                       strides=[2, 2], pads=[1, 1, 1, 1])],
                                     [1, 3, 13, 41], [const("w", r(16, 3, 3, 3)), const("b", r(16))])
    ops["ConvFewChannelsDilated"] = ([helper.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[3, 3],
                                                       dilations=[2, 2], pads=[2, 1, 2, 0])],
                                     [1, 4, 9, 37], [const("w", r(8, 4, 3, 3))])
    ops["ConvFewChannelsWide"] = ([helper.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[3, 3],
                                                    pads=[1, 1, 1, 1])],
                                  [1, 5, 6, 83], [const("w", r(24, 5, 3, 3)), const("b", r(24))])
    ops["ConvFortyChannels"] = ([helper.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[1, 3],
                                                  pads=[0, 1, 0, 1])],
                                [1, 6, 3, 35], [const("w", r(40, 6, 1, 3)), const("b", r(40))])
    # Depthwise planes wider than the register blocks, 5 × 5 with a stride of 2, and a vertical dilation.
    ops["DepthwiseStrided"] = ([helper.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[5, 5], group=4,
                                                 strides=[2, 2], pads=[2, 2, 2, 2])],
                               [1, 4, 9, 157], [const("w", r(4, 1, 5, 5)), const("b", r(4))])
    ops["DepthwiseDilated"] = ([helper.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[3, 3], group=3,
                                                 dilations=[2, 1], pads=[2, 1, 2, 1], strides=[1, 2])],
                               [1, 3, 7, 90], [const("w", r(3, 1, 3, 3))])
    # Depthwise planes read a few rows at a time (no vertical stride): rows that leave blocks of one, two
    # and three, columns that leave part of a 64-wide block, and a horizontal stride of 2 (its input
    # columns split into phases).
    ops["DepthwiseRowBlocks"] = ([helper.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[5, 5], group=3,
                                                   pads=[2, 2, 2, 2])],
                                 [1, 3, 9, 150], [const("w", r(3, 1, 5, 5)), const("b", r(3))])
    ops["DepthwiseRowBlocksShort"] = ([helper.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[3, 3], group=2,
                                                        pads=[1, 1, 1, 1])],
                                      [1, 2, 6, 70], [const("w", r(2, 1, 3, 3))])
    ops["DepthwiseRowBlocksStrided"] = ([helper.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[3, 3], group=2,
                                                          strides=[1, 2], pads=[1, 1, 1, 1])],
                                        [1, 2, 7, 91], [const("w", r(2, 1, 3, 3)), const("b", r(2))])
    # The detector's head: a convolution and a batch normalisation, then a transposed convolution, its
    # bias added per channel, another normalisation and a Relu, and a last one with a Sigmoid, all folded.
    bn = lambda p, n: [const(p + "g", r(n)), const(p + "b", r(n)), const(p + "m", r(n)),  # noqa: E731
                       const(p + "v", np.abs(r(n)) + 0.5)]
    ops["ConvBatchNormHead"] = ([helper.make_node("Conv", ["x", "w"], ["c"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
                                 helper.make_node("BatchNormalization", ["c", "1g", "1b", "1m", "1v"], ["n1"]),
                                 helper.make_node("Relu", ["n1"], ["r1"]),
                                 helper.make_node("ConvTranspose", ["r1", "wt"], ["t"], kernel_shape=[2, 2],
                                                  strides=[2, 2]),
                                 helper.make_node("Add", ["t", "tb"], ["tbias"]),
                                 helper.make_node("BatchNormalization", ["tbias", "2g", "2b", "2m", "2v"], ["n2"]),
                                 helper.make_node("Relu", ["n2"], ["r2"]),
                                 helper.make_node("ConvTranspose", ["r2", "wt2"], ["t2"], kernel_shape=[2, 2],
                                                  strides=[2, 2]),
                                 helper.make_node("Add", ["t2", "tb2"], ["t2bias"]),
                                 helper.make_node("Sigmoid", ["t2bias"], ["y"])],
                                [1, 4, 5, 6], [const("w", r(8, 4, 3, 3))] + bn("1", 8) +
                                [const("wt", r(8, 6, 2, 2)), const("tb", r(1, 6, 1, 1))] + bn("2", 6) +
                                [const("wt2", r(6, 1, 2, 2)), const("tb2", r(1, 1, 1, 1))])
    # A pointwise convolution and the depthwise one that alone reads it, on planes large enough to be
    # computed together a band of rows at a time: a window moving one row at a time (each band reads two
    # rows of the one before) with the pointwise steps folded in, and one of stride 2 with a 5 x 5 window.
    ops["PointwiseThenDepthwise"] = ([helper.make_node("Conv", ["x", "w1", "b1"], ["p"], kernel_shape=[1, 1]),
                                      helper.make_node("Relu", ["p"], ["r"]),
                                      helper.make_node("Conv", ["r", "w2", "b2"], ["y"], kernel_shape=[3, 3], group=16,
                                                       pads=[1, 1, 1, 1])],
                                     [1, 4, 72, 1030], [const("w1", r(16, 4, 1, 1)), const("b1", r(16)),
                                                        const("w2", r(16, 1, 3, 3)), const("b2", r(16))])
    ops["PointwiseThenDepthwiseStrided"] = ([helper.make_node("Conv", ["x", "w1"], ["p"], kernel_shape=[1, 1]),
                                             helper.make_node("Conv", ["p", "w2"], ["y"], kernel_shape=[5, 5], group=16,
                                                              strides=[2, 2], pads=[2, 2, 2, 2])],
                                            [1, 3, 81, 901], [const("w1", r(16, 3, 1, 1)), const("w2", r(16, 1, 5, 5))])
    # The squeeze-and-excite residual x + x · s, and a level plus the next one up-sampled, each in one
    # pass; the last with a sum that broadcasts, which the up-sampling cannot write in place.
    ops["AddOwnProduct"] = ([helper.make_node("GlobalAveragePool", ["x"], ["g"]),
                             helper.make_node("Sigmoid", ["g"], ["s"]),
                             helper.make_node("Mul", ["s", "x"], ["m"]),
                             helper.make_node("Add", ["m", "x"], ["y"])], s4, [])
    ops["ResizeAddedNearest"] = ([helper.make_node("MaxPool", ["x"], ["p"], kernel_shape=[2, 2], strides=[2, 2]),
                                  helper.make_node("Resize", ["p", "", "sc"], ["u"], mode="nearest"),
                                  helper.make_node("Relu", ["x"], ["a"]),
                                  helper.make_node("Add", ["a", "u"], ["y"])], s4, [const("sc", f32([1, 1, 2, 2]))])
    ops["ResizeAddedLinear"] = ([helper.make_node("MaxPool", ["x"], ["p"], kernel_shape=[2, 2], strides=[2, 2]),
                                 helper.make_node("Resize", ["p", "", "sc"], ["u"], mode="linear"),
                                 helper.make_node("Add", ["u", "x"], ["y"])], s4, [const("sc", f32([1, 1, 2, 2]))])
    ops["ResizeAddedBroadcast"] = ([helper.make_node("MaxPool", ["x"], ["p"], kernel_shape=[2, 2], strides=[2, 2]),
                                    helper.make_node("Resize", ["p", "", "sc"], ["u"], mode="nearest"),
                                    helper.make_node("ReduceMean", ["x"], ["a"], axes=[1], keepdims=1),
                                    helper.make_node("Add", ["a", "u"], ["y"])], s4, [const("sc", f32([1, 1, 2, 2]))])
    # A depthwise convolution large enough to write over its input, which no later node reads.
    ops["DepthwiseOverItsInput"] = ([helper.make_node("Relu", ["x"], ["r"]),
                                     helper.make_node("Conv", ["r", "w", "b"], ["y"], kernel_shape=[3, 3], group=4,
                                                      pads=[1, 1, 1, 1])],
                                    [1, 4, 300, 900], [const("w", r(4, 1, 3, 3)), const("b", r(4))])
    # Transposed convolutions whose stride is their kernel over inputs of several bands of rows, one with
    # a bias and one in groups.
    ops["ConvTransposeBands"] = ([helper.make_node("ConvTranspose", ["x", "w", "b"], ["y"], kernel_shape=[2, 2],
                                                   strides=[2, 2])],
                                 [1, 3, 40, 300], [const("w", r(3, 5, 2, 2)), const("b", r(5))])
    ops["ConvTransposeGroupedBands"] = ([helper.make_node("ConvTranspose", ["x", "w"], ["y"], kernel_shape=[3, 3],
                                                          strides=[3, 3], group=3)],
                                        [1, 6, 30, 500], [const("w", r(6, 2, 3, 3))])
    # A concatenation of up-sampled levels that resizes them into its result, along the channels beside a
    # plain part, and along the rows (where each part is resized on its own first).
    ops["ConcatResized"] = ([helper.make_node("MaxPool", ["x"], ["p"], kernel_shape=[2, 2], strides=[2, 2]),
                             helper.make_node("Resize", ["p", "", "sc"], ["u"], mode="nearest"),
                             helper.make_node("AveragePool", ["x"], ["q"], kernel_shape=[4, 4], strides=[4, 4]),
                             helper.make_node("Resize", ["q", "", "sc4"], ["v"], mode="nearest"),
                             helper.make_node("Concat", ["u", "x", "v"], ["y"], axis=1)], s4,
                            [const("sc", f32([1, 1, 2, 2])), const("sc4", f32([1, 1, 4, 4]))])
    ops["ConcatResizedRows"] = ([helper.make_node("MaxPool", ["x"], ["p"], kernel_shape=[2, 2], strides=[2, 2]),
                                 helper.make_node("Resize", ["p", "", "sc"], ["u"], mode="nearest"),
                                 helper.make_node("Concat", ["x", "u"], ["y"], axis=2)], s4,
                                [const("sc", f32([1, 1, 2, 2]))])
    # Element-wise steps and a concatenation large enough to be shared by the run's threads.
    ops["AddSubMulDivBroadcastLarge"] = (ops["AddSubMulDivBroadcast"][0], [1, 4, 256, 272],
                                         [const("c", r(1, 4, 1, 1)), const("d", r(1, 4, 256, 272)),
                                          const("e", np.abs(r(1, 4, 1, 1)) + 1)])
    ops["ConcatLarge"] = ([helper.make_node("Concat", ["x", "x"], ["y"], axis=1)], [1, 4, 256, 256], [])
    ops["ReduceMeanMiddleAxis"] = ([helper.make_node("ReduceMean", ["x"], ["y"], axes=[1], keepdims=1)], s4, [])
    # The networks' convolution block: a scale and a shift, a hard-swish written out, another scale and
    # shift, all folded into the convolution; before opset 11 the Clip holds its bounds as attributes.
    def affine_block(clip):
        return [helper.make_node("Conv", ["x", "w"], ["c"], kernel_shape=[1, 1]),
                helper.make_node("Mul", ["s1", "c"], ["m1"]), helper.make_node("Add", ["m1", "t1"], ["a1"]),
                helper.make_node("Add", ["a1", "three"], ["p3"]), clip,
                helper.make_node("Mul", ["a1", "cl"], ["hm"]), helper.make_node("Div", ["hm", "six"], ["hs"]),
                helper.make_node("Mul", ["s2", "hs"], ["m2"]), helper.make_node("Add", ["m2", "t2"], ["y"])]
    affine_inits = [const("w", r(6, 4, 1, 1)), const("s1", f32([1.7])), const("t1", f32([-0.4])),
                    const("three", f32(3)), const("six", f32(6)), const("s2", f32([0.8])), const("t2", f32([0.1]))]
    ops["ConvAffineHardSwish"] = (affine_block(helper.make_node("Clip", ["p3", "zero", "six"], ["cl"])), s4,
                                  affine_inits + [const("zero", f32(0))])
    ops["ConvAffineHardSwishOpset9"] = (affine_block(helper.make_node("Clip", ["p3"], ["cl"], min=0.0, max=6.0)), s4,
                                        affine_inits, s4, 9)
    shapes = {}
    for name, spec in ops.items():
        nodes, shape, inits = spec[:3]
        declared = spec[3] if len(spec) > 3 else shape
        opset = spec[4] if len(spec) > 4 else OPSET
        graph = helper.make_graph(nodes, "op_" + name,
                                  [helper.make_tensor_value_info("x", TensorProto.FLOAT, declared)],
                                  [unknown_rank_output("y")],
                                  initializer=inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], producer_name="velkor-tests")
        model.ir_version = 7
        model = onnx.shape_inference.infer_shapes(model, strict_mode=True)
        onnx.save(model, os.path.join(out, "op_" + name + ".onnx"))
        shapes[name] = shape
    with open(os.path.join(out, "ops.json"), "w") as f:
        json.dump(shapes, f)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    engine_models(out)
    reference_models(out)
    op_models(out)


if __name__ == "__main__":
    main()
