#!/usr/bin/python3
"""Validates the REST description that docs_gen writes against the
OpenAPI 2.0 schema, with Debian's swagger-spec-validator.

Usage: validate.py DOCS_GEN"""
import json
import subprocess
import sys

from swagger_spec_validator.validator20 import validate_spec


def main():
    doc = json.loads(subprocess.run([sys.argv[1]], check=True, capture_output=True).stdout)
    validate_spec(doc)
    ops = sum(1 for item in doc["paths"].values() for m in item
              if m in ("get", "put", "post", "delete", "head", "options", "patch"))
    print("valid: %d paths, %d operations, %d definitions"
          % (len(doc["paths"]), ops, len(doc["definitions"])))


if __name__ == "__main__":
    main()
