#!/usr/bin/python3
"""Checks messages a test subscriber received against docs/mqtt-schemas.json.

usage: check_payloads.py SCHEMAS MESSAGES
MESSAGES holds one JSON object per line: {"topic": TOPIC below PREFIX/SERVER/,
"payload": TEXT}. Prints the kinds seen, comma-separated; exits 1 after naming
every message that is not valid JSON, fits no kind, or breaks its schema.
"""
import json
import re
import sys

import jsonschema

KINDS = [
    (re.compile(r"^availability$"), "availability"),
    (re.compile(r"^status$"), "status"),
    (re.compile(r"^camera/[A-Za-z0-9._-]{1,64}/state$"), "camera-state"),
    (re.compile(r"^camera/[A-Za-z0-9._-]{1,64}/segment$"), "segment"),
    (re.compile(r"^throttling$"), "throttling"),
    (re.compile(r"^clock$"), "clock"),
    (re.compile(r"^statistics$"), "statistics"),
    (re.compile(r"^dropped$"), "dropped"),
    (re.compile(r"^reply(/[A-Za-z0-9._-]{1,64}){0,4}$"), "reply"),
]


def main():
    schemas = json.load(open(sys.argv[1]))["kinds"]
    seen, failures = [], 0
    for line in open(sys.argv[2]):
        message = json.loads(line)
        topic, payload = message["topic"], message["payload"]
        if topic.startswith("command/"):
            continue  # what the test itself published
        kind = next((k for pattern, k in KINDS if pattern.match(topic)), None)
        if kind is None:
            print(f"{topic}: fits no kind", file=sys.stderr)
            failures += 1
            continue
        try:
            value = payload if kind == "availability" else json.loads(payload)
            jsonschema.validate(value, schemas[kind]["schema"],
                                cls=jsonschema.Draft202012Validator)
        except (ValueError, jsonschema.ValidationError) as error:
            print(f"{topic}: {payload!r}: {error}", file=sys.stderr)
            failures += 1
            continue
        if kind not in seen:
            seen.append(kind)
    print(",".join(sorted(seen)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
