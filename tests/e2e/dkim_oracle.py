"""Signing and checking DKIM at test time with Debian's python3-dkim.

Keys are made by openssl when a test runs and live only in its temporary
directory. Signatures come from dkimpy's own signer (the code behind
dkimsign) and its verdicts from dkimpy's verifier (the code behind
dkimverify), fed from the same TXT map file tarnwick reads.
"""
import atexit
import base64
import json
import os
import subprocess

DEBIAN_PYTHON = "/usr/bin/python3"  # the interpreter python3-dkim is installed for

# One dkimpy process serves a whole test script: importing dkim costs more
# than half a second, and a script asks it for hundreds of signatures and
# verdicts. Requests and answers are JSON lines; bytes travel in Base64.
_SERVER = r"""
import base64, json, sys, traceback
import dkim


def sign(args, message):
    d = dkim.DKIM(message, signature_algorithm=args["alg"].encode())
    extra = [("x", args["expire"])] if args.get("expire") else []
    extra += args.get("tags") or []
    if extra:
        # dkimpy's signer has no x= or z= option; its own header builder signs the tags.
        build = d.gen_header
        def with_tags(fields, *rest):
            fields = list(fields)
            for name, value in extra:
                names = [field[0] for field in fields]
                if name.encode() in names:  # a tag the signer writes itself (t=) takes the value given
                    fields[names.index(name.encode())] = (name.encode(), value.encode())
                else:
                    fields.insert(len(fields) - 3, (name.encode(), value.encode()))
            return build(fields, *rest)
        d.gen_header = with_tags
    headers = [h.encode() for h in args["headers"]] if args.get("headers") else None
    if args.get("sign_any"):
        d.should_not_sign -= set(headers or [])  # dkimpy's own way to sign a field it advises against
    with open(args["key"], "rb") as key:
        signature = d.sign(args["selector"].encode(), args["domain"].encode(), key.read(),
                           identity=args["identity"].encode() if args.get("identity") else None,
                           canonicalize=(args["hcanon"].encode(), args["bcanon"].encode()),
                           include_headers=headers, length=bool(args.get("length")))
    return base64.b64encode(signature + message).decode()


def verdicts(map_path, message_path):
    records = {}
    for line in open(map_path, encoding="utf-8"):
        line = line.strip()
        if not line or line.startswith("#") or "\t" not in line:
            continue
        name, value = line.split("\t", 1)
        records.setdefault(name.lower().rstrip("."), []).append(value)
    def txt(name, timeout=5):
        name = (name.decode() if isinstance(name, bytes) else name).lower().rstrip(".")
        values = records.get(name)
        return values[0].encode() if values and len(values) == 1 else None
    message = open(message_path, "rb").read()
    count = sum(1 for line in message.split(b"\n") if line.lower().startswith(b"dkim-signature:"))
    found = []
    for index in range(count):
        try:
            found.append(bool(dkim.DKIM(message).verify(index, dnsfunc=txt)))
        except Exception:
            found.append(False)
    return found


for line in sys.stdin:
    request = json.loads(line)
    try:
        if request["op"] == "sign":
            answer = {"ok": sign(request["args"], base64.b64decode(request["message"]))}
        else:
            answer = {"ok": verdicts(request["map"], request["message"])}
    except Exception:
        answer = {"error": traceback.format_exc()}
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()
"""

_server = None


def _ask(request):
    global _server
    if _server is None:
        _server = subprocess.Popen([DEBIAN_PYTHON, "-c", _SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   text=True)
        atexit.register(_stop)
    _server.stdin.write(json.dumps(request) + "\n")
    _server.stdin.flush()
    line = _server.stdout.readline()
    if not line:
        raise RuntimeError("the dkimpy process ended")
    answer = json.loads(line)
    if "error" in answer:
        raise RuntimeError("dkimpy failed:\n" + answer["error"])
    return answer["ok"]


def _stop():
    if _server is not None:
        _server.stdin.close()
        try:
            _server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            _server.kill()
            _server.wait()


def _openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


class Keys:
    """Key pairs made by openssl in `directory`: the private key files for the
    signer and the p= values for the TXT map."""

    def __init__(self, directory):
        self.directory = directory
        self.private = {}
        self.public = {}

    def rsa(self, name, bits):
        pem = _openssl("genrsa", "-traditional", str(bits))
        path = os.path.join(self.directory, name + ".pem")
        with open(path, "wb") as out:
            out.write(pem)
        self.private[name] = path
        self.public[name] = base64.b64encode(_openssl("rsa", "-pubout", "-outform", "DER", data=pem)).decode()

    def ed25519(self, name):
        der = _openssl("genpkey", "-algorithm", "ed25519", "-outform", "DER")
        path = os.path.join(self.directory, name + ".key")
        with open(path, "wb") as out:
            out.write(base64.b64encode(der[-32:]))  # dkimpy reads the Base64 of the raw seed
        self.private[name] = path
        public = _openssl("pkey", "-inform", "DER", "-pubout", "-outform", "DER", data=der)
        self.public[name] = base64.b64encode(public[-32:]).decode()


def sign(message, key_file, selector, domain, alg="rsa-sha256", hcanon="relaxed", bcanon="simple",
         identity=None, length=False, headers=None, expire=None, tags=None, sign_any=False):
    """`tags`: further (name, value) tags the signature carries, signed with it;
    a tag the signer writes itself (such as t=) takes the value given.
    `sign_any`: sign every field `headers` names, also those (such as Bcc)
    dkimpy refuses by default."""
    args = {"key": key_file, "selector": selector, "domain": domain, "alg": alg, "hcanon": hcanon,
            "bcanon": bcanon, "identity": identity, "length": length, "headers": headers, "expire": expire,
            "tags": tags, "sign_any": sign_any}
    return base64.b64decode(_ask({"op": "sign", "args": args, "message": base64.b64encode(message).decode()}))


def dkimpy_verdicts(map_path, message_path):
    """dkimpy's verdict for each DKIM-Signature of the message, in header order."""
    return _ask({"op": "verify", "map": map_path, "message": message_path})


def write_case(directory, message, txt_map, map_name="map.txt"):
    """Writes one case's message and TXT map (lines joined by LF) into a new
    `directory`; returns (message path, map path)."""
    os.makedirs(directory)
    message_path = os.path.join(directory, "message.eml")
    map_path = os.path.join(directory, map_name)
    with open(message_path, "wb") as out:
        out.write(message)
    with open(map_path, "w", encoding="utf-8") as out:
        out.write(txt_map + "\n")
    return message_path, map_path
