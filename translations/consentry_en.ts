<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>ConsentDialog</name>
    <message>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ConsentModels</name>
    <message>
        <source>Allow</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Deny</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Prompt</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>given</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>refused</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>dismissed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>withdrawn</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>answered</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>expired</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>not applied</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>this time only</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ConsentLabels</name>
    <message>
        <source>Your choice:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please type a number from 1 to {count} or one of the choices.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>(no answer: the policy stays undecided)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Consent for {policy}</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Answers the question with {choice}</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your answer was not sent, because its consent receipt could not be recorded:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Recording your answer…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The question about {policy} was answered elsewhere (in another window or program): it reads {value} now.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Allow this time</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>consentry::engine::DecisionsModel</name>
    <message>
        <source>You</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your administrator</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You, this time only</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Not decided</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Policy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Decision</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Decided by</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>When</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>consentry::engine::ReceiptsModel</name>
    <message>
        <source>When</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Policy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Event</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Answer</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>How</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Language</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>consentry::engine::UsesModel</name>
    <message>
        <source>When</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Policy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Feature</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sent to</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Bytes</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Allowed by</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>consentry::quick::ConsentPolicy</name>
    <message>
        <source>No consent client or policy name is set.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>consentry::widgets::PrivacySettings</name>
    <message>
        <source>Your decisions</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Consent receipts</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Your decisions</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Consent &amp;receipts</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Withdraw the selected decision</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The consent text shown</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
