<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>ConsentDialog</name>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
</context>
<context>
    <name>ConsentModels</name>
    <message>
        <source>Allow</source>
        <translation>Erlauben</translation>
    </message>
    <message>
        <source>Deny</source>
        <translation>Ablehnen</translation>
    </message>
    <message>
        <source>Prompt</source>
        <translation>Nicht entschieden</translation>
    </message>
    <message>
        <source>given</source>
        <translation>erteilt</translation>
    </message>
    <message>
        <source>refused</source>
        <translation>verweigert</translation>
    </message>
    <message>
        <source>dismissed</source>
        <translation>ohne Antwort geschlossen</translation>
    </message>
    <message>
        <source>withdrawn</source>
        <translation>widerrufen</translation>
    </message>
    <message>
        <source>answered</source>
        <translation>beantwortet</translation>
    </message>
    <message>
        <source>expired</source>
        <translation>abgelaufen</translation>
    </message>
    <message>
        <source>not applied</source>
        <translation>nicht angewendet</translation>
    </message>
    <message>
        <source>this time only</source>
        <translation>nur dieses Mal</translation>
    </message>
</context>
<context>
    <name>ConsentLabels</name>
    <message>
        <source>Your choice:</source>
        <translation>Ihre Wahl:</translation>
    </message>
    <message>
        <source>Please type a number from 1 to {count} or one of the choices.</source>
        <translation>Bitte geben Sie eine Zahl von 1 bis {count} oder eine der Antworten ein.</translation>
    </message>
    <message>
        <source>(no answer: the policy stays undecided)</source>
        <translation>(keine Antwort: die Richtlinie bleibt unentschieden)</translation>
    </message>
    <message>
        <source>Consent for {policy}</source>
        <translation>Einwilligung für {policy}</translation>
    </message>
    <message>
        <source>Answers the question with {choice}</source>
        <translation>Beantwortet die Frage mit {choice}</translation>
    </message>
    <message>
        <source>Your answer was not sent, because its consent receipt could not be recorded:</source>
        <translation>Ihre Antwort wurde nicht gesendet, weil ihr Einwilligungsnachweis nicht gespeichert werden konnte:</translation>
    </message>
    <message>
        <source>Recording your answer…</source>
        <translation>Ihre Antwort wird gespeichert …</translation>
    </message>
    <message>
        <source>The question about {policy} was answered elsewhere (in another window or program): it reads {value} now.</source>
        <translation>Die Frage zu {policy} wurde anderswo beantwortet (in einem anderen Fenster oder Programm): sie lautet jetzt {value}.</translation>
    </message>
    <message>
        <source>Allow this time</source>
        <translation>Dieses Mal zulassen</translation>
    </message>
</context>
<context>
    <name>consentry::engine::DecisionsModel</name>
    <message>
        <source>You</source>
        <translation>Sie</translation>
    </message>
    <message>
        <source>Your administrator</source>
        <translation>Ihre Verwaltung</translation>
    </message>
    <message>
        <source>You, this time only</source>
        <translation>Sie, nur dieses Mal</translation>
    </message>
    <message>
        <source>Not decided</source>
        <translation>Nicht entschieden</translation>
    </message>
    <message>
        <source>Policy</source>
        <translation>Richtlinie</translation>
    </message>
    <message>
        <source>Decision</source>
        <translation>Entscheidung</translation>
    </message>
    <message>
        <source>Decided by</source>
        <translation>Entschieden von</translation>
    </message>
    <message>
        <source>When</source>
        <translation>Wann</translation>
    </message>
</context>
<context>
    <name>consentry::engine::ReceiptsModel</name>
    <message>
        <source>When</source>
        <translation>Wann</translation>
    </message>
    <message>
        <source>Policy</source>
        <translation>Richtlinie</translation>
    </message>
    <message>
        <source>Event</source>
        <translation>Ereignis</translation>
    </message>
    <message>
        <source>Answer</source>
        <translation>Antwort</translation>
    </message>
    <message>
        <source>How</source>
        <translation>Wie</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>Sprache</translation>
    </message>
</context>
<context>
    <name>consentry::engine::UsesModel</name>
    <message>
        <source>When</source>
        <translation>Wann</translation>
    </message>
    <message>
        <source>Policy</source>
        <translation>Richtlinie</translation>
    </message>
    <message>
        <source>Feature</source>
        <translation>Funktion</translation>
    </message>
    <message>
        <source>Sent to</source>
        <translation>Gesendet an</translation>
    </message>
    <message>
        <source>Bytes</source>
        <translation>Bytes</translation>
    </message>
    <message>
        <source>Allowed by</source>
        <translation>Erlaubt durch</translation>
    </message>
</context>
<context>
    <name>consentry::quick::ConsentPolicy</name>
    <message>
        <source>No consent client or policy name is set.</source>
        <translation>Kein Einwilligungs-Client oder Richtlinienname ist gesetzt.</translation>
    </message>
</context>
<context>
    <name>consentry::widgets::PrivacySettings</name>
    <message>
        <source>Your decisions</source>
        <translation>Ihre Entscheidungen</translation>
    </message>
    <message>
        <source>Consent receipts</source>
        <translation>Einwilligungsnachweise</translation>
    </message>
    <message>
        <source>&amp;Your decisions</source>
        <translation>&amp;Ihre Entscheidungen</translation>
    </message>
    <message>
        <source>Consent &amp;receipts</source>
        <translation>Einwilligungs&amp;nachweise</translation>
    </message>
    <message>
        <source>&amp;Withdraw the selected decision</source>
        <translation>Gewählte Entscheidung &amp;widerrufen</translation>
    </message>
    <message>
        <source>The consent text shown</source>
        <translation>Der gezeigte Einwilligungstext</translation>
    </message>
</context>
</TS>
