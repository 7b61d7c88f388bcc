#!/usr/bin/python3
"""PyTorch peer of bench-window: one 30-s window of a model file (log-mel,
encoder with the cross keys and values, a prompt, single-token steps over
1 or 5 rows), written the way a careful PyTorch user would write it:
preallocated key/value caches, weights kept in the compute type, batched
heads, no autograd. Precision f32 runs in float32; bf16 runs the same loop
under bfloat16 autocast with the matrix weights stored as bfloat16.

The bench drives it over a pipe so that its runs interleave with the
engine's in one process run:

    window_peer.py --model FILE --threads N
    stdin:  run f32|bf16 ROWS STEPS          (one line per run)
    stdout: mel MS encode MS prompt MS step MS total MS
    stdin:  threads N
    stdout: threads N
    stdin:  check
    stdout: agreement E   (relative logit difference from the reference)
"""
import argparse
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "reference"))
import sorvan_ref  # noqa: E402  (reads the model file)

N_FFT, HOP, SAMPLE_RATE = 400, 160, 16000
PROMPT = [50258, 50259, 50359, 50363]


def gelu_tanh(x):
    # The model's activation is the tanh form.
    return F.gelu(x, approximate="tanh")


def now_ms():
    return time.perf_counter() * 1e3


class Peer:
    def __init__(self, model, dtype):
        hp = model.hparams
        self.hp = hp
        self.dtype = dtype
        self.filters = torch.from_numpy(np.ascontiguousarray(model.filters, dtype=np.float32))
        self.hann = torch.hann_window(N_FFT, periodic=True)
        w = {k: torch.from_numpy(np.ascontiguousarray(v, dtype=np.float32)) for k, v in model.tensors.items()}
        # Matrices and convolution kernels in the compute type; norms, biases
        # and positions stay float32 as autocast expects.
        self.w = {k: (v.to(dtype) if v.dim() >= 2 and "positional" not in k else v) for k, v in w.items()}
        self.emb_f32 = w["decoder.token_embedding.weight"]
        self.n_text_ctx = hp["n_text_ctx"]

    # ---- pieces ----

    def ln(self, x, p):
        return F.layer_norm(x, x.shape[-1:], self.w[p + ".weight"], self.w[p + ".bias"], 1e-5)

    def lin(self, x, p, bias=True):
        return F.linear(x, self.w[p + ".weight"], self.w[p + ".bias"] if bias else None)

    def attend(self, q, k, v, n_head, mask=None):
        """q (b, n, s), k and v (b, m, s), already scaled → (b, n, s)."""
        b, n, s = q.shape
        hd = s // n_head
        qh = q.view(b, n, n_head, hd).transpose(1, 2)
        kh = k.view(b, k.shape[1], n_head, hd).transpose(1, 2)
        vh = v.view(b, v.shape[1], n_head, hd).transpose(1, 2)
        scores = qh @ kh.transpose(-1, -2)
        if mask is not None:
            scores = scores + mask
        out = torch.softmax(scores.float(), dim=-1).to(vh.dtype) @ vh
        return out.transpose(1, 2).reshape(b, n, s)

    def mlp(self, x, p):
        return self.lin(gelu_tanh(self.lin(self.ln(x, p + "mlp_ln"), p + "mlp.0")), p + "mlp.2")

    # ---- the window ----

    def mel(self, samples):
        x = torch.from_numpy(samples)
        x = F.pad(x[None, None], (N_FFT // 2, 0), mode="reflect")[0, 0]
        x = F.pad(x, (0, N_FFT // 2 + 30 * SAMPLE_RATE - len(samples)))
        frames = torch.stft(x, N_FFT, HOP, window=self.hann, center=False, return_complex=True)
        power = frames[:, :3000].abs() ** 2
        mel = torch.clamp(self.filters @ power, min=1e-10).log10()
        mel = torch.maximum(mel, mel.max() - 8.0)
        return (mel + 4.0) / 4.0

    def encode(self, mel):
        hp = self.hp
        x = gelu_tanh(F.conv1d(mel[None], self.w["encoder.conv1.weight"], self.w["encoder.conv1.bias"].reshape(-1), padding=1))
        x = gelu_tanh(F.conv1d(x, self.w["encoder.conv2.weight"], self.w["encoder.conv2.bias"].reshape(-1), stride=2, padding=1))
        x = x.transpose(1, 2) + self.w["encoder.positional_embedding"]
        scale = (hp["n_audio_state"] // hp["n_audio_head"]) ** -0.25
        for i in range(hp["n_audio_layer"]):
            p = "encoder.blocks.%d." % i
            h = self.ln(x, p + "attn_ln")
            q = self.lin(h, p + "attn.query") * scale
            k = self.lin(h, p + "attn.key", False) * scale
            v = self.lin(h, p + "attn.value")
            x = x + self.lin(self.attend(q, k, v, hp["n_audio_head"]), p + "attn.out")
            x = x + self.mlp(x, p)
        enc = self.ln(x, "encoder.ln_post")
        scale = (hp["n_text_state"] // hp["n_text_head"]) ** -0.25
        cross = []
        for i in range(hp["n_text_layer"]):
            p = "decoder.blocks.%d.cross_attn." % i
            cross.append((self.lin(enc, p + "key", False) * scale, self.lin(enc, p + "value")))
        return cross

    def new_cache(self, rows):
        hp = self.hp
        shape = (rows, self.n_text_ctx, hp["n_text_state"])
        return [(torch.zeros(shape, dtype=self.dtype), torch.zeros(shape, dtype=self.dtype))
                for _ in range(hp["n_text_layer"])]

    def decode(self, tokens, pos, cache, cross):
        """tokens (rows, n) at positions pos … pos+n-1 → logits of the last
        position of each row (rows, n_vocab)."""
        hp = self.hp
        rows, n = tokens.shape
        x = self.w["decoder.token_embedding.weight"][tokens] + self.w["decoder.positional_embedding"][pos:pos + n]
        scale = (hp["n_text_state"] // hp["n_text_head"]) ** -0.25
        mask = None
        if n > 1:
            mask = torch.triu(torch.full((n, pos + n), float("-inf")), diagonal=pos + 1)
        for i in range(hp["n_text_layer"]):
            p = "decoder.blocks.%d." % i
            kc, vc = cache[i]
            h = self.ln(x, p + "attn_ln")
            kc[:, pos:pos + n] = self.lin(h, p + "attn.key", False) * scale
            vc[:, pos:pos + n] = self.lin(h, p + "attn.value")
            q = self.lin(h, p + "attn.query") * scale
            x = x + self.lin(self.attend(q, kc[:, :pos + n], vc[:, :pos + n], hp["n_text_head"], mask), p + "attn.out")
            h = self.ln(x, p + "cross_attn_ln")
            ck, cv = cross[i]
            # Every row attends to the same keys: one batch of rows x n queries.
            q = self.lin(h, p + "cross_attn.query") * scale
            a = self.attend(q.reshape(1, rows * n, -1), ck, cv, hp["n_text_head"]).reshape(rows, n, -1)
            x = x + self.lin(a, p + "cross_attn.out")
            x = x + self.mlp(x, p)
        return F.linear(self.ln(x[:, -1], "decoder.ln"), self.w["decoder.token_embedding.weight"])

    def window(self, samples, rows, steps):
        """Times of the parts of one window, in milliseconds."""
        t = {}
        t0 = now_ms()
        mel = self.mel(samples)
        t["mel"] = now_ms() - t0
        t0 = now_ms()
        cross = self.encode(mel)
        t["encode"] = now_ms() - t0
        t0 = now_ms()
        cache = self.new_cache(1)
        logits = self.decode(torch.tensor([PROMPT]), 0, cache, cross)
        if rows > 1:
            cache = [(k.expand(rows, -1, -1).clone(), v.expand(rows, -1, -1).clone()) for k, v in cache]
            logits = logits.expand(rows, -1)
        t["prompt"] = now_ms() - t0
        t0 = now_ms()
        pos = len(PROMPT)
        for _ in range(steps):
            nxt = logits.float().argmax(dim=-1)
            logits = self.decode(nxt[:, None], pos, cache, cross)
            pos += 1
        t["step"] = (now_ms() - t0) / max(steps, 1)
        t["total"] = t["mel"] + t["encode"] + t["prompt"] + t["step"] * steps
        return t


def test_samples():
    """30 s of a chirp with a little noise, the same signal the bench gives the engine."""
    n = 30 * SAMPLE_RATE
    t = np.arange(n) / SAMPLE_RATE
    rng = np.random.default_rng(1)
    return (0.3 * np.sin(2 * np.pi * (200 + 20 * t) * t) + 0.01 * rng.standard_normal(n)).astype(np.float32)


def agreement(model, peer, samples):
    """Largest difference of the peer's prompt logits from the independent
    reference's (float64), relative to the largest reference logit: the
    peer must compute the same model for its times to mean anything."""
    ref = sorvan_ref.Reference(model, torch.float64)
    mel, _ = sorvan_ref.log_mel(samples, model.filters)
    seq = sorvan_ref.Sequence(ref, ref.encode(mel))
    want = seq.decode(PROMPT)[-1]
    with torch.inference_mode():
        got = peer.decode(torch.tensor([PROMPT]), 0, peer.new_cache(1), peer.encode(peer.mel(samples)))[0]
    return float((got.double() - want).abs().max() / want.abs().max())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", required=True)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    model = sorvan_ref.read_model(args.model)
    peers = {"f32": Peer(model, torch.float32), "bf16": Peer(model, torch.bfloat16)}
    samples = test_samples()
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "threads":
            torch.set_num_threads(int(words[1]))
            print("threads %d" % torch.get_num_threads(), flush=True)
            continue
        if words == ["check"]:
            print("agreement %.3g" % agreement(model, peers["f32"], samples), flush=True)
            continue
        if len(words) != 4 or words[0] != "run" or words[1] not in peers:
            print("error: expected 'run f32|bf16 ROWS STEPS'", flush=True)
            continue
        rows, steps = int(words[2]), int(words[3])
        with torch.inference_mode(), torch.autocast("cpu", dtype=torch.bfloat16, enabled=words[1] == "bf16"):
            t = peers[words[1]].window(samples, rows, steps)
        print(" ".join("%s %.3f" % kv for kv in t.items()), flush=True)


if __name__ == "__main__":
    main()
