#!/usr/bin/python3
"""Tiny stand-ins for the three local models, written into the directory given as argument.

text:  input_ids, attention_mask [1,32] int64 -> "embeddings" [1,1152] = concat(ids, mask) @ I,
       so embeddings[0:32] are the ids and [32:64] the mask; a decoy output comes first.
image: pixel_values [1,3,512,512] -> "embeddings" = the first 1152 values of the flat tensor
       (the top rows of the red plane); a decoy output comes first.
face:  images [1,3,640,640] -> "output0", a fixed tensor given as JSON (shape and values), so
       both output layouts can be exercised; with "shift" (as many values) the output moves by
       the input's mean times the shift.
public-image, public-text, public-both: the interface of public image–text exports, which
       scripts/prepare-models adapts: pixel_values [batch,3,512,512] -> image_embeds (the first
       1152 values of the flat tensor) and input_ids [batch,64] -> text_embeds (the 64 ids in
       [0, 64), then zeros), each with an extra output; "both" is one file with both halves.
image-unsized: the image stand-in whose "embeddings" output declares no size ([1, "n"]), so only
       a run tells how many values it gives (extra: that number, default 1152).
image-failing-when-bright: the image stand-in whose run fails (a gather out of range) when any
       input value exceeds 0.5, i.e. on bright pictures.
"""
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def text_model(path):
    weights = np.zeros((64, 1152), dtype=np.float32)
    for i in range(64):
        weights[i, i] = 1.0
    nodes = [
        helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Concat", ["ids_f", "mask_f"], ["both"], axis=1),
        helper.make_node("MatMul", ["both", "w"], ["embeddings"]),
        helper.make_node("Neg", ["ids_f"], ["decoy"]),
    ]
    graph = helper.make_graph(
        nodes, "text_stand_in",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 32]),
         helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, 32])],
        [helper.make_tensor_value_info("decoy", TensorProto.FLOAT, [1, 32]),
         helper.make_tensor_value_info("embeddings", TensorProto.FLOAT, [1, 1152])],
        [numpy_helper.from_array(weights, "w")])
    save(graph, path)


def image_model(path, dims=1152, fail_when_bright=False, unsized=False):
    nodes = [
        helper.make_node("Reshape", ["pixel_values", "flat_shape"], ["flat"]),
        helper.make_node("Slice", ["flat", "starts", "ends", "axes"], ["embeddings"]),
        helper.make_node("ReduceMean", ["flat"], ["decoy"], axes=[1], keepdims=1),
    ]
    initializers = [
        numpy_helper.from_array(np.array([1, 3 * 512 * 512], dtype=np.int64), "flat_shape"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "starts"),
        numpy_helper.from_array(np.array([dims], dtype=np.int64), "ends"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")]
    if fail_when_bright:
        # embeddings + 0·flat[(max > 0.5)·10⁷]: a bright picture gathers far out of range and the
        # run fails; the optimiser cannot drop the gather because the output depends on it.
        nodes[1] = helper.make_node("Slice", ["flat", "starts", "ends", "axes"], ["sliced"])
        nodes += [
            helper.make_node("ReduceMax", ["pixel_values"], ["peak"], keepdims=0),
            helper.make_node("Greater", ["peak", "threshold"], ["bright"]),
            helper.make_node("Cast", ["bright"], ["extra"], to=TensorProto.INT64),
            helper.make_node("Mul", ["extra", "far"], ["index"]),
            helper.make_node("Gather", ["flat", "index"], ["picked"], axis=1),
            helper.make_node("Mul", ["picked", "zero"], ["nothing"]),
            helper.make_node("Add", ["sliced", "nothing"], ["embeddings"]),
        ]
        initializers += [
            numpy_helper.from_array(np.array(0.5, dtype=np.float32), "threshold"),
            numpy_helper.from_array(np.array(10_000_000, dtype=np.int64), "far"),
            numpy_helper.from_array(np.array(0, dtype=np.float32), "zero")]
    graph = helper.make_graph(
        nodes, "image_stand_in",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 512, 512])],
        [helper.make_tensor_value_info("decoy", TensorProto.FLOAT, [1, 1]),
         helper.make_tensor_value_info("embeddings", TensorProto.FLOAT, [1, "n" if unsized else dims])],
        initializers)
    save(graph, path)


def face_model(path, shape, values, shift=None):
    fixed = np.array(values, dtype=np.float32).reshape(shape)
    # Without a shift, multiplying the input's sum by zero keeps the input part of the graph; with
    # one, the output moves by the input's mean value times the shift, so that pictures of other
    # colours have their faces elsewhere.
    moved = np.array(shift if shift is not None else np.zeros(fixed.size), dtype=np.float32).reshape(shape)
    nodes = [
        helper.make_node("ReduceMean", ["images"], ["mean"], keepdims=0),
        helper.make_node("Mul", ["mean", "zero"], ["nothing"]) if shift is None
        else helper.make_node("Mul", ["moved", "mean"], ["nothing"]),
        helper.make_node("Add", ["fixed", "nothing"], ["output0"]),
    ]
    graph = helper.make_graph(
        nodes, "face_stand_in",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 640, 640])],
        [helper.make_tensor_value_info("output0", TensorProto.FLOAT, list(shape))],
        [numpy_helper.from_array(fixed, "fixed"),
         numpy_helper.from_array(np.array(0, dtype=np.float32), "zero") if shift is None
         else numpy_helper.from_array(moved, "moved")])
    save(graph, path)


def public_model(path, image, text):
    nodes, inputs, outputs, initializers = [], [], [], []
    if image:
        nodes += [
            helper.make_node("Reshape", ["pixel_values", "flat_shape"], ["flat"]),
            helper.make_node("Slice", ["flat", "starts", "ends", "axes"], ["image_embeds"]),
            helper.make_node("Identity", ["pixel_values"], ["vision_hidden_state"]),
        ]
        inputs.append(helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["batch", 3, 512, 512]))
        outputs += [helper.make_tensor_value_info("vision_hidden_state", TensorProto.FLOAT, ["batch", 3, 512, 512]),
                    helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, ["batch", 1152])]
        initializers += [
            numpy_helper.from_array(np.array([-1, 3 * 512 * 512], dtype=np.int64), "flat_shape"),
            numpy_helper.from_array(np.array([0], dtype=np.int64), "starts"),
            numpy_helper.from_array(np.array([1152], dtype=np.int64), "ends"),
            numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")]
    if text:
        weights = np.zeros((64, 1152), dtype=np.float32)
        for i in range(64):
            weights[i, i] = 1.0
        nodes += [
            helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
            helper.make_node("MatMul", ["ids_f", "text_w"], ["text_embeds"]),
            helper.make_node("Neg", ["ids_f"], ["text_hidden_state"]),
        ]
        inputs.append(helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", 64]))
        outputs += [helper.make_tensor_value_info("text_hidden_state", TensorProto.FLOAT, ["batch", 64]),
                    helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, ["batch", 1152])]
        initializers.append(numpy_helper.from_array(weights, "text_w"))
    save(helper.make_graph(nodes, "public_export_stand_in", inputs, outputs, initializers), path)


if __name__ == "__main__":
    kind, out = sys.argv[1], sys.argv[2]
    if kind == "text":
        text_model(out)
    elif kind == "image":
        image_model(out, int(sys.argv[3]) if len(sys.argv) > 3 else 1152)
    elif kind in ("public-image", "public-text", "public-both"):
        public_model(out, kind != "public-text", kind != "public-image")
    elif kind == "image-unsized":
        image_model(out, int(sys.argv[3]) if len(sys.argv) > 3 else 1152, unsized=True)
    elif kind == "image-failing-when-bright":
        image_model(out, fail_when_bright=True)
    elif kind == "face":
        fixed = json.loads(sys.argv[3])
        face_model(out, fixed["shape"], fixed["values"], fixed.get("shift"))
    else:
        raise SystemExit("unknown model kind " + kind)
