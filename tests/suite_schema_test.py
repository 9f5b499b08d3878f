#!/usr/bin/env python3
"""The suite format's JSON Schema: valid JSON, a valid schema, the shipped examples valid against
it, and the mistakes an editor should flag flagged.

    suite_schema_test.py SCHEMA EXAMPLE...

Exits 77 (skipped) when python3-jsonschema or python3-yaml is missing, after the JSON check.
"""
import json
import sys

schema_file, examples = sys.argv[1], sys.argv[2:]
with open(schema_file, encoding="utf-8") as f:
    schema = json.load(f)

try:
    import jsonschema
    import yaml
except ImportError as missing:
    print(f"suite_schema_test: {missing.name} is not installed; only the JSON was checked")
    sys.exit(77)

validator_class = jsonschema.validators.validator_for(schema)
validator_class.check_schema(schema)
validator = validator_class(schema)
failures = 0


def problems(document):
    return [f"{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in validator.iter_errors(document)]


for example in examples:
    with open(example, encoding="utf-8") as f:
        found = problems(yaml.safe_load(f))
    if found:
        failures += 1
        print(f"{example} does not validate:", *found, sep="\n  ")

# Each of these must be refused by an editor that reads the schema.
refused = {
    "no suite name": "steps: []",
    "an unknown top-level key": "suite: s\nstep: []",
    "a step with two kinds": "suite: s\nsteps:\n  - download: {}\n    confirm: {}",
    "a step with no kind": "suite: s\nsteps:\n  - name: nothing",
    "an unknown step kind": "suite: s\nsteps:\n  - fetch: {}",
    "an expectation of two kinds": "suite: s\nsteps:\n  - download: {}\n    expect: [{status: 200, time: '< 1s'}]",
    "a status that is no code": "suite: s\nsteps:\n  - download: {}\n    expect: [{status: ok}]",
    "a duration without a unit": "suite: s\nsteps:\n  - wait: 5",
    "an auth mode of none": "suite: s\nsteps:\n  - post-message: {auth: none}",
    "a body and a body file": "suite: s\nsteps:\n  - request: {url: 'https://x/', body: a, body-file: b}",
    "a data file and rows": "suite: s\ndata: {file: a.csv, rows: []}\nsteps: []",
    "a capture of two sources": "suite: s\nsteps:\n  - download: {}\n    capture: {a: {xpath: /a, header: B}}",
}
for what, text in refused.items():
    if not problems(yaml.safe_load(text)):
        failures += 1
        print(f"the schema lets {what} pass:\n  {text}")

accepted = {
    "every kind of expectation": """
suite: all
namespaces: {r: "urn:r"}
vars: {who: "+420"}
data: [{name: first, msisdn: "+420"}, {msisdn: 1}]
setup: [{wait: 100ms}]
steps:
  - post-message: {msisdn: "${msisdn}", suffix: 1, auth: basic, password: wrong}
    expect:
      - status: 2xx
      - {header: Content-Type, contains: xml}
      - {header: Location, absent: true}
      - {xpath: "count(//r:x)", count: "> 0"}
      - {xpath: /a, exists: true}
      - schema: answer.xsd
      - body: {matches: "^<"}
      - time: "< 500ms"
      - certificate: {expires-in: "> 30d"}
    capture: {id: {xpath: "string(/a/@id)"}, where: {header: Location}, code: {status: true}}
  - download:
    until: {every: 2s, within: 1m, expect: [{xpath: //report}]}
  - confirm: {session: "${session}"}
  - request: {method: POST, url: "https://x/", headers: ["X-A: b"], body-file: b.xml}
teardown: []
""",
    "rows from a file": "suite: s\ndata: {file: rows.csv}\nsteps: [{download: {}, until: {status: 200}}]",
}
for what, text in accepted.items():
    found = problems(yaml.safe_load(text))
    if found:
        failures += 1
        print(f"the schema refuses {what}:", *found, sep="\n  ")

sys.exit(1 if failures else 0)
