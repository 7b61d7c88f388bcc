#!/usr/bin/python3
"""Writes one synthetic checkpoint in both published layouts for the converter's tests.

  make_checkpoint.py OUT_DIR [--n-mels 80] [--n-vocab 51865] [--seed 1] [--shards 1]
                     [--safetensors-dtype F16|F32|BF16]

OUT_DIR gets:
  model.pt        torch.save of dims and model_state_dict (engine tensor names, F16 values)
  hf/             config.json, model.safetensors (or N shards and the index), vocab.json,
                  added_tokens.json: the same weights under the transformers names
  ranks.tiktoken  byte-level BPE rank file of the vocabulary
  text.txt        a multilingual text; bpe.txt its ids by the rank file's own BPE

Small random weights (64 wide, 2 heads, 2 + 2 layers) and a real-size vocabulary: the text
tokens of the shipped demo model (a byte-level BPE vocabulary), extended by merged tokens to the
size the vocabulary layout needs. Knows the layouts on its own; shares no code with the converter.
"""

import argparse
import base64
import collections
import json
import os
import re
import struct
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "reference"))
import sorvan_ref  # noqa: E402  (tensor table and model-file reader of the reference)

TEXT = "Grüße aus Köln! Привет, мир. 東京は晴れ。 ¿Qué tal? It's 42 € — ça va?  Yes.\n"
PRESPLIT = re.compile(r"'s|'t|'re|'ve|'m|'ll|'d| ?[^\W\d_]+| ?\d+| ?(?:[^\s\w]|_)+|\s+(?!\S)|\s+")


def text_tokens(n_vocab):
    demo = sorvan_ref.read_model(os.path.join(ROOT, "models", "demo-en-q8_0.bin"), load_tensors=False)
    words = [w for w in demo.vocab if not (w.startswith(b"<|") and w.endswith(b"|>"))]
    n_text = 50256 + (1 if n_vocab > 51864 else 0)
    known = set(words)
    i = len(words) - 1
    while len(words) < n_text:  # merges of existing tokens, so the BPE can reach them
        merged = words[i] + words[len(words) - 1 - i]
        if merged not in known:
            words.append(merged)
            known.add(merged)
        i -= 1
    return words[:n_text]


def bpe(text, ranks):
    ids = []
    for piece in PRESPLIT.findall(text):
        parts = [bytes([b]) for b in piece.encode()]
        while len(parts) > 1:
            pairs = [(ranks.get(parts[j] + parts[j + 1], None), j) for j in range(len(parts) - 1)]
            pairs = [(r, j) for r, j in pairs if r is not None]
            if not pairs:
                break
            _, j = min(pairs)
            parts[j:j + 2] = [parts[j] + parts[j + 1]]
        ids += [ranks[p] for p in parts]
    return ids


def byte_encoder():
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    table, n = {b: chr(b) for b in printable}, 0
    for b in range(256):
        if b not in table:
            table[b] = chr(256 + n)
            n += 1
    return table


def random_weights(dims, seed):
    rng = np.random.default_rng(seed)
    hp = dict(dims, ftype=1)
    state = collections.OrderedDict()
    for name, (ne, _) in sorvan_ref.tensor_shapes(hp).items():
        shape = tuple(reversed(ne))
        if name.endswith("conv1.bias") or name.endswith("conv2.bias"):
            shape = (ne[1],)  # published as vectors
        values = rng.uniform(-0.1, 0.1, size=shape)
        if "ln" in name.split(".")[-2] and name.endswith(".weight"):
            values += 1.0
        state[name] = torch.from_numpy(values.astype(np.float16))
    return state


LAYER = {"attn.query": "self_attn.q_proj", "attn.key": "self_attn.k_proj", "attn.value": "self_attn.v_proj",
         "attn.out": "self_attn.out_proj", "attn_ln": "self_attn_layer_norm", "cross_attn.query": "encoder_attn.q_proj",
         "cross_attn.key": "encoder_attn.k_proj", "cross_attn.value": "encoder_attn.v_proj",
         "cross_attn.out": "encoder_attn.out_proj", "cross_attn_ln": "encoder_attn_layer_norm", "mlp.0": "fc1",
         "mlp.2": "fc2", "mlp_ln": "final_layer_norm"}
GLOBAL = {"encoder.conv1": "model.encoder.conv1", "encoder.conv2": "model.encoder.conv2",
          "encoder.ln_post": "model.encoder.layer_norm", "decoder.token_embedding": "model.decoder.embed_tokens",
          "decoder.ln": "model.decoder.layer_norm"}


def transformers_name(name):
    if name == "encoder.positional_embedding":
        return "model.encoder.embed_positions.weight"
    if name == "decoder.positional_embedding":
        return "model.decoder.embed_positions.weight"
    module, _, param = name.rpartition(".")
    if module in GLOBAL:
        return GLOBAL[module] + "." + param
    part, _, i, rest = module.split(".", 3)
    return "model.%s.layers.%s.%s.%s" % (part, i, LAYER[rest], param)


def write_safetensors(path, tensors, dtype):
    header, blobs, offset = {}, [], 0
    for name, t in tensors.items():
        a = t.to(torch.float32).numpy()
        if dtype == "F32":
            raw = a.astype("<f4").tobytes()
        elif dtype == "F16":
            raw = a.astype("<f2").tobytes()
        else:  # BF16: the upper half of the f32 (the F16 values fit exactly)
            raw = (a.astype("<f4").view(np.uint32) >> 16).astype("<u2").tobytes()
        header[name] = {"dtype": dtype, "shape": list(a.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    head = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(head)) + head + b"".join(blobs))


def write_transformers(folder, dims, state, words, shards, dtype):
    os.makedirs(folder, exist_ok=True)
    config = {"d_model": dims["n_audio_state"], "encoder_layers": dims["n_audio_layer"],
              "encoder_attention_heads": dims["n_audio_head"], "decoder_layers": dims["n_text_layer"],
              "decoder_attention_heads": dims["n_text_head"], "num_mel_bins": dims["n_mels"],
              "max_source_positions": dims["n_audio_ctx"], "max_target_positions": dims["n_text_ctx"],
              "vocab_size": dims["n_vocab"], "model_type": "speech-seq2seq"}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)
    renamed = collections.OrderedDict((transformers_name(k), v) for k, v in state.items())
    if shards == 1:
        write_safetensors(os.path.join(folder, "model.safetensors"), renamed, dtype)
    else:
        names = list(renamed)
        weight_map = {}
        for s in range(shards):
            shard = "model-%05d-of-%05d.safetensors" % (s + 1, shards)
            part = collections.OrderedDict((n, renamed[n]) for n in names[s::shards])
            write_safetensors(os.path.join(folder, shard), part, dtype)
            weight_map.update({n: shard for n in part})
        with open(os.path.join(folder, "model.safetensors.index.json"), "w") as f:
            json.dump({"metadata": {}, "weight_map": weight_map}, f)
    enc = byte_encoder()
    vocab = {"".join(enc[b] for b in w): i for i, w in enumerate(words)}
    eot = len(words)
    vocab["<|endoftext|>"] = eot
    specials = {"<|endoftext|>": eot, "<|startoftranscript|>": eot + 1}
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(folder, "added_tokens.json"), "w") as f:
        json.dump(specials, f)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--n-mels", type=int, default=80)
    parser.add_argument("--n-vocab", type=int, default=51865)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--shards", type=int, default=1)
    parser.add_argument("--safetensors-dtype", default="F16", choices=["F16", "F32", "BF16"])
    args = parser.parse_args()
    dims = dict(n_mels=args.n_mels, n_vocab=args.n_vocab, n_audio_ctx=1500, n_audio_state=64, n_audio_head=2,
                n_audio_layer=2, n_text_ctx=448, n_text_state=64, n_text_head=2, n_text_layer=2)
    os.makedirs(args.out, exist_ok=True)
    state = random_weights(dims, args.seed)
    torch.save({"dims": dims, "model_state_dict": state}, os.path.join(args.out, "model.pt"))
    words = text_tokens(args.n_vocab)
    write_transformers(os.path.join(args.out, "hf"), dims, state, words, args.shards, args.safetensors_dtype)
    with open(os.path.join(args.out, "ranks.tiktoken"), "wb") as f:
        f.write(b"".join(base64.b64encode(w) + b" %d\n" % i for i, w in enumerate(words)))
    ranks = {w: i for i, w in enumerate(words)}
    with open(os.path.join(args.out, "text.txt"), "wb") as f:
        f.write(TEXT.encode())
    with open(os.path.join(args.out, "bpe.txt"), "w") as f:
        f.write(" ".join(str(i) for i in bpe(TEXT, ranks)) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
