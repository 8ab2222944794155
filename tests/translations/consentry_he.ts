<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- A right-to-left translation of the SDK's texts, for the tests only. -->
<TS version="2.1" language="he">
<context>
    <name>ConsentLabels</name>
    <message>
        <source>Your choice:</source>
        <translation>הבחירה שלך:</translation>
    </message>
    <message>
        <source>Please type a number from 1 to {count} or one of the choices.</source>
        <translation>נא להקליד מספר מ־1 עד {count} או אחת מהאפשרויות.</translation>
    </message>
    <message>
        <source>(no answer: the policy stays undecided)</source>
        <translation>(אין תשובה: המדיניות נשארת בלי החלטה)</translation>
    </message>
    <message>
        <source>Consent for {policy}</source>
        <translation>הסכמה עבור {policy}</translation>
    </message>
    <message>
        <source>Answers the question with {choice}</source>
        <translation>עונה על השאלה ב{choice}</translation>
    </message>
    <message>
        <source>Your answer was not sent, because its consent receipt could not be recorded:</source>
        <translation>התשובה שלך לא נשלחה, כי לא ניתן היה לרשום את אישור ההסכמה:</translation>
    </message>
    <message>
        <source>Recording your answer…</source>
        <translation>התשובה שלך נרשמת…</translation>
    </message>
    <message>
        <source>Allow this time</source>
        <translation>לאפשר הפעם</translation>
    </message>
</context>
</TS>
