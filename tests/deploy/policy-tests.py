#!/usr/bin/env python3
"""The Group Policy templates (policy/), run natively by CTest:  policy-tests.py SOURCE_DIR

- the ADMX and each ADML parse as XML and follow the structure of the published schema
  (PolicyDefinitionFiles.xsd: the elements, their order and required attributes that these files use);
- every string the ADMX names is in every language, and the languages hold the same strings;
- each policy's key and value name are the ones the programs read, taken from the code's one home
  (common/ProductNames.h, common/DebugLog.cpp), and every policy key the product's sources name has its policy.
Prints one line per check; the exit code is the number of failures."""
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

SRC = pathlib.Path(sys.argv[1])
NS = "{http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions}"
LANGUAGES = ["en-US", "ro-RO"]
failures = 0


def check(what, ok, detail=""):
    global failures
    print(("ok: " if ok else "FAILED: ") + what + ("" if ok or not detail else "\n  " + detail))
    failures += 0 if ok else 1


def children(element):
    return [child.tag[len(NS):] if child.tag.startswith(NS) else child.tag for child in element]


def in_order(names, order):
    """True when names appear in the schema's order, each at most as often as it may."""
    position = 0
    for name in names:
        while position < len(order) and order[position][0] != name:
            position += 1
        if position == len(order):
            return False
        if not order[position][1]:  # may appear once
            position += 1
    return True


def cpp_string(path, name):
    """The wide string literal a constant is defined with, unescaped."""
    match = re.search(r'\b' + name + r'\[\]\s*=\s*L"((?:[^"\\]|\\.)*)"', (SRC / path).read_text())
    return match.group(1).encode().decode("unicode_escape") if match else None


admx_path = SRC / "policy" / "tavRo.admx"
admx = ET.parse(admx_path).getroot()
check("ADMX root is policyDefinitions", admx.tag == NS + "policyDefinitions")
check("ADMX revision and schemaVersion", admx.get("revision") == "1.0" and admx.get("schemaVersion") == "1.0")
check("ADMX top-level elements in the schema's order",
      in_order(children(admx), [("policyNamespaces", False), ("supersededAdm", True), ("annotation", True),
                                ("resources", False), ("supportedOn", False), ("categories", False),
                                ("policies", False)]) and children(admx)[:1] == ["policyNamespaces"],
      str(children(admx)))
target = admx.find(NS + "policyNamespaces/" + NS + "target")
check("ADMX target namespace with prefix", target is not None and target.get("prefix") and target.get("namespace"))
check("ADMX resources name their revision", admx.find(NS + "resources").get("minRequiredRevision") == "1.0")

categories = {c.get("name") for c in admx.iter(NS + "category")}
supported = {d.get("name") for d in admx.iter(NS + "definition")}
policies = list(admx.iter(NS + "policy"))
check("ADMX has policies", len(policies) > 0)
for policy in policies:
    name = policy.get("name")
    check(f"policy {name}: required attributes",
          all(policy.get(a) for a in ("name", "class", "displayName", "key")) and
          policy.get("class") in ("User", "Machine", "Both"))
    check(f"policy {name}: elements in the schema's order",
          in_order(children(policy), [("parentCategory", False), ("seeAlso", True), ("keywords", False),
                                      ("supportedOn", False), ("enabledValue", False), ("disabledValue", False),
                                      ("enabledList", False), ("disabledList", False), ("elements", False)]),
          str(children(policy)))
    check(f"policy {name}: its category exists", policy.find(NS + "parentCategory").get("ref") in categories)
    check(f"policy {name}: its supportedOn exists", policy.find(NS + "supportedOn").get("ref") in supported)
    for value in ("enabledValue", "disabledValue"):
        element = policy.find(NS + value)
        check(f"policy {name}: {value} holds one decimal",
              element is not None and children(element) == ["decimal"] and
              element[0].get("value", "").isdigit())

# Strings: every $(string.X) of the ADMX in every language, and no language with others.
referenced = set(re.findall(r"\$\(string\.([A-Za-z0-9_]+)\)", admx_path.read_text(encoding="utf-8")))
string_sets = {}
for language in LANGUAGES:
    adml = ET.parse(SRC / "policy" / language / "tavRo.adml").getroot()
    check(f"{language}: root is policyDefinitionResources", adml.tag == NS + "policyDefinitionResources")
    check(f"{language}: revision and schemaVersion",
          adml.get("revision") == "1.0" and adml.get("schemaVersion") == "1.0")
    check(f"{language}: elements in the schema's order",
          children(adml) == ["displayName", "description", "resources"], str(children(adml)))
    ids = [s.get("id") for s in adml.iter(NS + "string")]
    check(f"{language}: string ids are unique", len(ids) == len(set(ids)))
    check(f"{language}: every string the ADMX names", referenced <= set(ids), str(referenced - set(ids)))
    check(f"{language}: every string has text", all((s.text or "").strip() for s in adml.iter(NS + "string")))
    string_sets[language] = set(ids)
check("every language has the same strings", len({frozenset(s) for s in string_sets.values()}) == 1)

# The keys and values the programs read, from their one home.
key = cpp_string("common/ProductNames.h", "kPolicyKey")
value = cpp_string("common/DebugLog.cpp", "kDebugLogValue")
check("the code's policy key and value found", key is not None and value is not None)
debug_log = [p for p in policies if p.get("valueName") == value]
check("a policy for the value the programs read", len(debug_log) == 1)
if debug_log:
    check("its key is the one the programs read", debug_log[0].get("key") == key, f"{debug_log[0].get('key')} != {key}")
    # Read under HKLM (computer) and HKCU (user): both.
    check("it applies to computers and users, as the programs read both", debug_log[0].get("class") == "Both")
# Every policy key named in the product's sources has its template.
admx_keys = {p.get("key").lower() for p in policies}
for folder in ("agent", "service", "common", "tools"):
    for source in sorted((SRC / folder).rglob("*.cpp")) + sorted((SRC / folder).rglob("*.h")):
        for literal in re.findall(r'L"((?:[^"\\]|\\.)*\\\\Policies\\\\(?:[^"\\]|\\.)*)"', source.read_text()):
            text = literal.encode().decode("unicode_escape")
            check(f"{source.relative_to(SRC)}: policy key {text} has its template",
                  any(text.lower().endswith(k) or k.endswith(text.lower()) for k in admx_keys))

print(f"{failures} failed")
sys.exit(failures)
