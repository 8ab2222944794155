#!/usr/bin/python3
"""The DPV export, read as an auditor's tools read it.

A store with every kind of record (given, refused, dismissed, withdrawn,
expired, a grant for this time, not applied, uses) is exported with the
sample host file; every line is expanded by a JSON-LD processor (pyld) and
turned into RDF; every dpv: term a line uses must be one the DPV 2.3
vocabulary defines, and every field the DPV guide to ISO/IEC TS 27560
requires must be there, under the guide's property, with a value of the
class that property's range gives (or a subclass of it, as the vocabulary
says). A second store, whose host names nothing, must have its gaps named
once. A policy whose name is not UTF-8 keeps its bytes.

    dpv_records_against_the_vocabulary.py DEMO TEXTS_FOLDER VOCABULARY

Exit 77 (skipped) without pyld or rdflib.
"""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, failures, run  # noqa: E402

try:
    from pyld import jsonld
    import rdflib
    from rdflib.namespace import RDF, RDFS, SKOS, XSD
except ImportError as missing:
    print("skipped: %s (python3-pyld, python3-rdflib)" % missing)
    sys.exit(77)

DPV = rdflib.Namespace("https://w3id.org/dpv#")
DCT = rdflib.Namespace("http://purl.org/dc/terms/")
SCHEMA = rdflib.Namespace("https://schema.org/")

# The guide's required fields: where each lives, its property, and the
# class its value must be (None: a literal).
RECORD_FIELDS = [
    ("schema version", DCT.conformsTo, "iri"),
    ("record identifier", DCT.identifier, None),
    ("data subject", DPV.hasDataSubject, DPV.DataSubject),
    ("notice", DPV.hasNotice, DPV.ConsentNotice),
    ("process", DPV.hasProcess, DPV.Process),
    ("consent state", DPV.hasConsentStatus, DPV.ConsentStatus),
]
PROCESS_FIELDS = [
    ("purpose", DPV.hasPurpose, DPV.Purpose),
    ("personal data", DPV.hasPersonalData, DPV.PersonalData),
    ("storage condition", DPV.hasStorageCondition, DPV.StorageCondition),
    ("data controller", DPV.hasDataController, DPV.DataController),
    ("recipients", DPV.hasRecipient, DPV.Recipient),
    ("consent change and withdrawal", DPV.hasConsentControl, DPV.ConsentControl),
    ("jurisdiction", DPV.hasJurisdiction, DPV.Location),
    ("rights", DPV.hasRight, DPV.Right),
    ("consent type", DPV.hasLegalBasis, DPV.LegalBasis),
]
CONTROLLER_FIELDS = [
    ("name", DPV.hasName, None),
    ("identifier", DPV.hasIdentifier, None),
    ("contact", SCHEMA.contactPoint, SCHEMA.ContactPoint),
    ("postal address", SCHEMA.address, SCHEMA.PostalAddress),
]
NOTICE_FIELDS = [("notice language", DCT.language, None)]
STATUS_FIELDS = [
    ("event time", DPV.isIndicatedAtTime, None),
    ("event duration", DPV.hasDuration, DPV.Duration),
    ("expression by entity", DPV.isIndicatedBy, DPV.Entity),
]
STATUS_OF_EVENT = {"given": DPV.ConsentGiven, "refused": DPV.ConsentRefused, "dismissed": DPV.ConsentRequestDeferred,
                   "withdrawn": DPV.ConsentWithdrawn, "expired": DPV.ConsentExpired,
                   "not-applied": DPV.ConsentInvalidated}


class Vocabulary:
    def __init__(self, turtle):
        self.graph = rdflib.Graph()
        self.graph.parse(turtle, format="turtle")
        self.defined = {subject for subject in self.graph.subjects(RDF.type, None)
                        if isinstance(subject, rdflib.URIRef) and str(subject).startswith(str(DPV))}

    def ancestors(self, concept):
        """The concept and every class or concept above it."""
        seen, frontier = {concept}, [concept]
        while frontier:
            current = frontier.pop()
            for above in list(self.graph.objects(current, RDFS.subClassOf)) + \
                    list(self.graph.objects(current, SKOS.broader)):
                if above not in seen:
                    seen.add(above)
                    frontier.append(above)
        return seen

    def is_a(self, graph, node, wanted):
        """Whether `node` is of class `wanted`: by a type it has, or, for a
        concept used as a value (dpv:ExplicitlyExpressedConsent), by itself."""
        kinds = set(graph.objects(node, RDF.type)) | ({node} if node in self.defined else set())
        return any(wanted in self.ancestors(kind) for kind in kinds)


class Demo:
    def __init__(self, demo, texts, scratch):
        self.demo, self.texts, self.scratch = demo, texts, scratch
        self.store = scratch + "/decisions.db"
        self.environment = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=scratch + "/config",
                                XDG_RUNTIME_DIR=scratch, LANG="C", CONSENTRY_JOURNAL="off")
        self.environment.pop("DO_NOT_TRACK", None)

    def arguments(self, *more):
        return [self.demo, "--config", self.store, "--data", self.texts, "--managed", self.scratch + "/managed",
                *more]

    def says(self, *more, answer=None):
        return subprocess.run(self.arguments(*more), input=answer, capture_output=True, text=True,
                              env=self.environment)


def not_applied(host, policy):
    """A person's answer overtaken by an administrator's value while the
    question was open: recorded, never in force."""
    asking = subprocess.Popen(host.arguments("--ui", "console", "ask", policy), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=host.environment)
    try:
        shown = ""
        while "2) Deny" not in shown:
            line = asking.stdout.readline()
            if not line:
                break
            shown += line
        with open(host.scratch + "/managed/10-site.json", "w") as managed:
            json.dump({policy: "Deny"}, managed)
        # The asking process watches the folder as every host does; it
        # has seen the value when another reader does, and then some.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and "administrator" not in host.says("get", policy).stdout:
            time.sleep(0.1)
        time.sleep(2)
        asking.communicate("1\n", timeout=30)
    finally:
        if asking.poll() is None:
            asking.kill()
        os.remove(host.scratch + "/managed/10-site.json")


def every_kind_of_record(host):
    host.says("--answer", "Allow", "ask", "UsageStatistics")
    host.says("use", "UsageStatistics", "--to", "https://stats.example/v1", "--bytes", "12")
    host.says("use", "UsageStatistics", "--to", "https://stats.example/v2", "--bytes", "12")
    host.says("reset", "UsageStatistics")
    not_applied(host, "CrashReports")
    host.says("--ui", "console", "ask", "CrashReports", answer="2\n")  # the person refuses
    host.says("--answer", "Prompt", "ask", "AutomaticUpdates")
    host.says("--once", "--answer", "Allow (this time)", "request", "AutomaticUpdates")
    # Given on a text that then changes: read again, the consent expires.
    host.says("--answer", "Allow", "ask", "AutomaticUpdates")
    with open(host.texts + "/locale/en/AutomaticUpdates.msg", "a") as text:
        text.write("Updates are fetched from our partners' mirrors too.\n")
    host.says("--reconsent-on-change", "get", "AutomaticUpdates")
    host.says("--reconsent-on-change", "--answer", "Deny", "ask", "AutomaticUpdates")


def triples_of(line):
    """The line as RDF, through the JSON-LD processor."""
    record = json.loads(line)
    expanded = jsonld.expand(record)
    check(len(expanded) == 1, "a line expands to one record: %s" % line[:200])
    nquads = jsonld.to_rdf(record, {"format": "application/n-quads"})
    graph = rdflib.Graph()
    graph.parse(data=nquads, format="nt")
    return expanded, graph


def check_fields(vocabulary, graph, node, fields, where):
    for name, prop, wanted in fields:
        values = list(graph.objects(node, prop))
        check(values, "%s: %s (%s) is present" % (where, name, prop))
        for value in values:
            if wanted is None:
                check(isinstance(value, rdflib.Literal), "%s: %s is a literal: %r" % (where, name, value))
            elif wanted == "iri":
                check(isinstance(value, rdflib.URIRef), "%s: %s is an IRI: %r" % (where, name, value))
            else:
                check(vocabulary.is_a(graph, value, wanted),
                      "%s: %s is a %s: %r of types %s" % (where, name, wanted, value,
                                                          sorted(map(str, graph.objects(value, RDF.type)))))


def check_records(vocabulary, lines, history):
    events = {receipt["receiptId"]: receipt for receipt in history}
    check(len(lines) == len(history), "a record for each receipt: %d for %d" % (len(lines), len(history)))
    for line in lines:
        expanded, graph = triples_of(line)
        records = list(graph.subjects(RDF.type, DPV.ConsentRecord))
        check(len(records) == 1, "one dpv:ConsentRecord in the line")
        if not records:
            continue
        record = records[0]
        identifier = str(next(graph.objects(record, DCT.identifier), ""))
        receipt = events.get(identifier, {})
        where = "the record of %s (%s)" % (identifier, receipt.get("event"))
        used = {term for triple in graph for term in triple
                if isinstance(term, rdflib.URIRef) and str(term).startswith(str(DPV))}
        unknown = sorted(str(term) for term in used - vocabulary.defined)
        check(not unknown, "%s: every dpv: term is DPV 2.3's: not %s" % (where, unknown))
        check(str(next(graph.objects(record, DCT.conformsTo), "")) == "https://w3id.org/dpv/schema/dpv-27560#record",
              "%s: conforms to the guide's IRI" % where)
        check_fields(vocabulary, graph, record, RECORD_FIELDS, where)
        for process in graph.objects(record, DPV.hasProcess):
            check_fields(vocabulary, graph, process, PROCESS_FIELDS, where + ", its process")
            for controller in graph.objects(process, DPV.hasDataController):
                check_fields(vocabulary, graph, controller, CONTROLLER_FIELDS, where + ", its controller")
            if receipt.get("event") == "given" and receipt.get("policy") == "UsageStatistics":
                urls = {str(url) for recipient in graph.objects(process, DPV.hasRecipient)
                        for url in graph.objects(recipient, SCHEMA.url)}
                check({"https://stats.example/v1", "https://stats.example/v2"} <= urls,
                      "%s: the uses' destinations are its recipients: %s" % (where, urls))
        for notice in graph.objects(record, DPV.hasNotice):
            check_fields(vocabulary, graph, notice, NOTICE_FIELDS, where + ", its notice")
            if receipt.get("textSha256"):
                digest = base64.urlsafe_b64encode(bytes.fromhex(receipt["textSha256"])).rstrip(b"=").decode()
                check(str(notice) == "ni:///sha-256;" + digest, "%s: the notice is named by its hash: %s"
                      % (where, notice))
        for status in graph.objects(record, DPV.hasConsentStatus):
            check_fields(vocabulary, graph, status, STATUS_FIELDS, where + ", its status")
            wanted = STATUS_OF_EVENT.get(receipt.get("event"))
            check(wanted in set(graph.objects(status, RDF.type)), "%s: its status is %s" % (where, wanted))
            when = next(graph.objects(status, DPV.isIndicatedAtTime), None)
            check(when is not None and when.datatype == XSD.dateTime, "%s: the time is an xsd:dateTime: %r"
                  % (where, when))
            said = expanded[0]["https://w3id.org/dpv#hasConsentStatus"][0]["https://w3id.org/dpv#isIndicatedAtTime"]
            check(said[0]["@value"] == receipt.get("time"), "%s: the time is the receipt's: %s" % (where, said))
            durations = [kind for duration in graph.objects(status, DPV.hasDuration)
                         for kind in graph.objects(duration, RDF.type)]
            values = [str(value) for duration in graph.objects(status, DPV.hasDuration)
                      for value in graph.objects(duration, RDF.value)]
            if receipt.get("event") != "given":
                check(not any("withdrawal" in value for value in values),
                      "%s: no 'until withdrawn' on an event that gave no consent: %s" % (where, values))
            if receipt.get("lifetime") == "once":
                check(any("this run" in value for value in values), "%s: a grant for this time lasts this run: %s"
                      % (where, values))
            check(durations, "%s: its duration is typed" % where)


def main():
    demo, texts, turtle = sys.argv[1:4]
    vocabulary = Vocabulary(turtle)
    scratch = tempfile.mkdtemp(prefix="consentry-dpv-")
    try:
        os.chmod(scratch, 0o700)
        os.mkdir(scratch + "/managed", 0o755)
        data = scratch + "/texts"
        shutil.copytree(texts, data)
        host = Demo(demo, data, scratch)
        every_kind_of_record(host)
        history = [json.loads(line) for line in host.says("history", "--json").stdout.splitlines()]
        kinds = {(receipt["event"], receipt["lifetime"]) for receipt in history}
        for kind in ("given", "refused", "dismissed", "withdrawn", "expired", "not-applied"):
            check(any(event == kind for event, _ in kinds), "the store holds a %s receipt: %s" % (kind, kinds))
        check(("given", "once") in kinds, "the store holds a grant for this time: %s" % kinds)
        exported = host.says("history", "--export", "dpv")
        check(exported.returncode == 0 and exported.stderr == "",
              "the sample host file leaves no gap: %d %s" % (exported.returncode, exported.stderr))
        check_records(vocabulary, exported.stdout.splitlines(), history)

        # A host that names nothing: the lines are written, without what
        # nobody said, and the gaps are named once.
        os.remove(data + "/host.json")
        bare = Demo(demo, data, scratch + "/bare")
        os.mkdir(scratch + "/bare", 0o700)
        os.mkdir(scratch + "/bare/managed", 0o755)
        bare.says("--answer", "Allow", "ask", "UsageStatistics")
        bare.says("--answer", "Deny", "ask", "CrashReports")
        unnamed = bare.says("history", "--export", "dpv")
        check(unnamed.returncode == 1 and len(unnamed.stdout.splitlines()) == 2,
              "a record is written for each receipt, and the export says it is incomplete: %d"
              % unnamed.returncode)
        for gap in ("personal data", "storage condition", "recipients", "jurisdiction", "controller address"):
            check(unnamed.stderr.count(gap) == 1, "the gap '%s' is named once: %s" % (gap, unnamed.stderr))
        for line in unnamed.stdout.splitlines():
            check('""' not in line, "no field is left empty: %s" % line[:300])
            _, graph = triples_of(line)
            check(not list(graph.subject_objects(DPV.hasPersonalData)), "no personal data is invented")

        # A name that is not UTF-8 keeps its bytes.
        name = b"Usage\xffStats"
        with open(data.encode() + b"/locale/en/" + name + b".msg", "wb") as text:
            text.write(b"May we count what you use?\n")
        raw = subprocess.run([os.fsencode(a) for a in bare.arguments("--answer", "Allow", "ask")] + [name],
                             capture_output=True, env=bare.environment)
        check(raw.returncode == 0, "a policy whose name is not UTF-8 is decided: %s" % raw.stderr)
        line = bare.says("history", "--export", "dpv").stdout.splitlines()[-1]
        _, graph = triples_of(line)
        titles = [title for purpose in graph.subjects(RDF.type, DPV.Purpose)
                  for title in graph.objects(purpose, DCT.title)]
        check(any(title.datatype == XSD.base64Binary and base64.b64decode(str(title)) == name for title in titles),
              "the policy's name is its bytes, as base64: %s" % titles)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
