#!/usr/bin/python3
"""Validates the REST description that docs_gen writes against the
OpenAPI 2.0 schema, with Debian's swagger-spec-validator, and compares its
operations with the router's rows (docs_gen --routes).

Usage: validate.py DOCS_GEN"""
import json
import re
import subprocess
import sys

from swagger_spec_validator.validator20 import validate_spec


def main():
    doc = json.loads(subprocess.run([sys.argv[1]], check=True, capture_output=True).stdout)
    validate_spec(doc)
    verbs = ("get", "put", "post", "delete", "head", "options", "patch")
    described = sorted("%s %s%s" % (m.upper(), doc["basePath"], p)
                       for p, item in doc["paths"].items() for m in item if m in verbs)
    rows = subprocess.run([sys.argv[1], "--routes"], check=True, capture_output=True, text=True).stdout.split("\n")
    served = sorted(re.sub(r"/[:*]([^/]+)", r"/{\1}", r) for r in rows if r)
    if described != served:
        sys.exit("the document and the router differ:\n only described: %s\n only served: %s"
                 % (sorted(set(described) - set(served)), sorted(set(served) - set(described))))
    ops = [op for item in doc["paths"].values() for m, op in item.items() if m in verbs]
    with_query = sum(any(p["in"] == "query" for p in op.get("parameters", [])) for op in ops)
    with_schema = sum("schema" in op["responses"].get("200", {}) for op in ops)
    print("valid: %d paths, %d operations, %d definitions, %d operations with query parameters, "
          "%d with a reply schema" % (len(doc["paths"]), len(ops), len(doc["definitions"]), with_query, with_schema))


if __name__ == "__main__":
    main()
