#!/usr/bin/python3
"""Reads a metrics page with prometheus_client's text-format parser.

Usage: parse_page.py FILE. Prints one line per sample:
    NAME <tab> TYPE <tab> LABEL=HEX,LABEL=HEX <tab> VALUE
labels sorted by name, each value as the hex of its UTF-8 bytes, so that
any text survives the trip. Exits 1 with the reason when the page does not
parse, a family has no type, or a series appears twice.
"""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    seen = set()
    lines = []
    try:
        for family in text_string_to_metric_families(text):
            if family.type not in ("counter", "gauge"):
                raise ValueError("family %s has type %s" % (family.name, family.type))
            for sample in family.samples:
                labels = ",".join(
                    "%s=%s" % (k, v.encode("utf-8").hex()) for k, v in sorted(sample.labels.items()))
                key = (sample.name, labels)
                if key in seen:
                    raise ValueError("series %s{%s} appears twice" % key)
                seen.add(key)
                lines.append("%s\t%s\t%s\t%r" % (sample.name, family.type, labels, sample.value))
    except Exception as e:  # the parser raises ValueError and others
        print("does not parse: %s" % e, file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
