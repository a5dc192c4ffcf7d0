"""Reference answers for the SMB foundation tests, one JSON request per input line,
one JSON answer per output line. Uses python3-cryptography and python3-impacket
(its NTLM and its table of status codes)."""
import json
import sys

from cryptography.hazmat.primitives import cmac, hashes
from cryptography.hazmat.primitives.ciphers import algorithms
from cryptography.hazmat.primitives.ciphers.aead import AESCCM, AESGCM
from cryptography.hazmat.primitives.kdf.kbkdf import CounterLocation, KBKDFHMAC, Mode
from impacket import nt_errors, ntlm


def h(x):
    return bytes.fromhex(x)


def answer(req):
    op = req["op"]
    if op in ("gcm", "ccm"):
        aead = AESGCM(h(req["key"])) if op == "gcm" else AESCCM(h(req["key"]), 16)
        out = aead.encrypt(h(req["nonce"]), h(req["pt"]), h(req["aad"]) or None)
        return {"ct": out[:-16].hex(), "tag": out[-16:].hex()}
    if op == "cmac":
        c = cmac.CMAC(algorithms.AES(h(req["key"])))
        c.update(h(req["msg"]))
        return {"mac": c.finalize().hex()}
    if op == "kbkdf":
        label, ctx = h(req["label"]), h(req["context"])
        sep = b"\x00" if req["sep"] else b""
        kdf = KBKDFHMAC(algorithm=hashes.SHA256(), mode=Mode.CounterMode, length=16, rlen=4,
                        llen=4, location=CounterLocation.BeforeFixed, label=None, context=None,
                        fixed=label + sep + ctx + (128).to_bytes(4, "big"))
        return {"key": kdf.derive(h(req["key"])).hex()}
    if op == "ntlm":
        # Read our AUTHENTICATE with impacket and recompute its proof and keys.
        msg = ntlm.NTLMAuthChallengeResponse()
        msg.fromString(h(req["msg"]))
        user = msg["user_name"].decode("utf-16le")
        domain = msg["domain_name"].decode("utf-16le")
        resp = msg["ntlm"]
        v2 = ntlm.NTOWFv2(user, req["password"], domain)
        if resp:
            proof = ntlm.hmac_md5(v2, h(req["challenge"]) + resp[16:])
            proof_ok = proof == resp[:16]
        else:  # anonymous: no NT response, the key still follows from the empty password
            proof = ntlm.hmac_md5(v2, h(req["challenge"]))
            proof_ok = True
        base = ntlm.hmac_md5(v2, proof)
        key = base
        if msg["flags"] & ntlm.NTLMSSP_NEGOTIATE_KEY_EXCH:
            key = ntlm.generateEncryptedSessionKey(base, msg["session_key"])
        return {"user": user, "domain": domain, "host": msg["host_name"].decode("utf-16le"),
                "proof_ok": proof_ok, "nt_len": len(resp), "session_key": key.hex(),
                "flags": msg["flags"]}
    if op == "ntstatus":
        return {"code": getattr(nt_errors, "STATUS_" + req["name"])}
    raise ValueError(op)


for line in sys.stdin:
    if line.strip():
        print(json.dumps(answer(json.loads(line))), flush=True)
