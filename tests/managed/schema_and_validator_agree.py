#!/usr/bin/python3
"""The managed-policies schema and `consentry-admin validate` judge alike.

Each row is one file of a managed folder, as bytes: a JSON Schema validator
(Debian's python3-jsonschema, reading the file as JSON tools do: UTF-8, a
byte order mark refused) and the validator must both take it or both refuse
it, as the row says, and the validator must name the rule the row names.

    schema_and_validator_agree.py CONSENTRY_ADMIN SCHEMA
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, failures  # noqa: E402

try:
    import jsonschema
except ImportError:
    print("skipped: no python3-jsonschema")
    sys.exit(77)

TAKEN = None
ROWS = [
    # (what, the file's bytes, the rule the validator names, or TAKEN)
    ("a policy", b'{"UsageStatistics": "Deny"}', TAKEN),
    ("no policies", b'{}', TAKEN),
    ("a name with parts", b'{"Telemetry/Crashes": "Allow"}', TAKEN),
    ("a part that starts with a dot", b'{"A/.hidden": "Deny"}', TAKEN),
    ("two dots inside a part", b'{"A..B": "Deny"}', TAKEN),
    ("a line feed inside a name", b'{"A\\nB": "Deny"}', TAKEN),
    ("a line feed at the end of a name", b'{"A\\n": "Deny"}', TAKEN),
    ("a character outside the first plane, as a pair", b'{"A\\ud83d\\ude00": "Deny"}', TAKEN),
    ("the same as UTF-8", '{"A\U0001F600": "Deny"}'.encode(), TAKEN),
    ("Prompt", b'{"A": "Prompt"}', "not-a-decision"),
    ("an empty value", b'{"A": ""}', "not-a-decision"),
    ("a number", b'{"A": 1}', "not-a-string"),
    ("an empty name", b'{"": "Deny"}', "not-a-policy-name"),
    ("a leading slash", b'{"/A": "Deny"}', "not-a-policy-name"),
    ("a trailing slash", b'{"A/": "Deny"}', "not-a-policy-name"),
    ("two slashes", b'{"A//B": "Deny"}', "not-a-policy-name"),
    ("a dot part", b'{"A/./B": "Deny"}', "not-a-policy-name"),
    ("a dot-dot part", b'{"A/../B": "Deny"}', "not-a-policy-name"),
    ("a dot alone", b'{".": "Deny"}', "not-a-policy-name"),
    ("a NUL", b'{"A\\u0000B": "Deny"}', "not-a-policy-name"),
    ("two slashes after a line feed", b'{"A\\n//B": "Deny"}', "not-a-policy-name"),
    ("a dot part after a line feed", b'{"A\\n/./B": "Deny"}', "not-a-policy-name"),
    ("a dot-dot part after a line feed", b'{"A\\n/../B": "Deny"}', "not-a-policy-name"),
    ("a trailing slash after a line feed", b'{"A\\n/": "Deny"}', "not-a-policy-name"),
    ("a lone surrogate in a name", b'{"A\\ud800": "Deny"}', "lone-surrogate"),
    ("a lone low surrogate in a value", b'{"A": "B\\udc00"}', "lone-surrogate"),
    ("pairs the wrong way round", b'{"A\\ude00\\ud83d": "Deny"}', "lone-surrogate"),
    ("a byte order mark", b'\xef\xbb\xbf{"A": "Deny"}', "byte-order-mark"),
    ("a number alone", b'42', "not-an-object"),
    ("a string alone", b'"UsageStatistics"', "not-an-object"),
    ("an array", b'[{"A": "Deny"}]', "not-an-object"),
    ("cut short", b'{"A": ', "json-syntax"),
    ("not UTF-8", b'{"A\xff": "Deny"}', "json-syntax"),
]


def schema_takes(schema, data):
    try:
        instance = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return False
    return jsonschema.Draft202012Validator(schema).is_valid(instance)


def main():
    admin, schema_file = sys.argv[1:3]
    with open(schema_file) as kept:
        schema = json.load(kept)
    jsonschema.Draft202012Validator.check_schema(schema)
    check(len(ROWS) >= 20, "at least twenty files are judged")
    for what, data, rule in ROWS:
        folder = tempfile.mkdtemp(prefix="consentry-managed-")
        try:
            with open(os.path.join(folder, "site.json"), "wb") as out:
                out.write(data)
            said = subprocess.run([admin, "validate", folder], capture_output=True, text=True)
            validator_takes = said.returncode == 0
            by_schema = schema_takes(schema, data)
            expected = rule is TAKEN
            check(by_schema == expected, "%s: the schema %s it" % (what, "takes" if by_schema else "refuses"))
            check(validator_takes == expected, "%s: the validator %s it: %s" % (
                what, "takes" if validator_takes else "refuses", said.stdout.strip()))
            if rule is not TAKEN:
                check(": error: %s:" % rule in said.stdout, "%s: the validator names %s: %s" % (
                    what, rule, said.stdout.strip()))
        finally:
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))
            os.rmdir(folder)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("%d files: the schema and the validator agree" % len(ROWS))


if __name__ == "__main__":
    main()
