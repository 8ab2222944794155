// A consent question in a window of its own, for a Qt Quick application,
// with the rules of the Qt Widgets dialog: the text as plain text, selectable
// with the mouse, its first paragraph a heading, wrapping anywhere inside a
// word too long for a line; one button per choice, all of equal weight and
// none the default, so that Enter decides nothing; Space on a focused
// button chooses it; Esc, closing the window or closing the window it
// belongs to dismisses the question, which leaves the policy undecided. The
// focus starts on the text, so that a screen reader reads the question
// before the choices. Laid out right to left for a right-to-left language.
// Modeless by default, as the Widgets dialog is: the application's window
// stays the person's to use and to close while a question is open (closing
// it dismisses the question); set modality (Qt.WindowModal,
// Qt.ApplicationModal) to hold the application up until the answer.
//
//   ConsentDialog { questions: consentQuestions }  // inside the application's window
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Consentry

ConsentDialogWindow {
    id: dialog

    // The host's ConsentQuestions.
    property ConsentQuestions questions: null
    readonly property var question: questions ? questions.current : undefined
    readonly property bool asking: questions !== null && questions.asking
    // Announced while a slow store records the answer.
    readonly property bool recording: questions !== null && questions.recordingSlow

    title: asking ? question.title : ""
    visible: asking
    modality: Qt.NonModal
    flags: Qt.Dialog
    width: 560
    height: Math.min(520, Math.max(200, content.implicitHeight + 24))
    minimumWidth: 240
    minimumHeight: 160

    LayoutMirroring.enabled: asking && question.rightToLeft
    LayoutMirroring.childrenInherit: true

    onClosing: function (close) {
        if (asking) {
            questions.dismiss()
        }
    }
    onAskingChanged: {
        if (asking) {
            body.forceActiveFocus()
        }
    }

    // Closing the application's window ends the question as a dismissal, so
    // that the application can end.
    Connections {
        target: dialog.transientParent
        ignoreUnknownSignals: true
        function onClosing() {
            if (dialog.asking) {
                dialog.questions.dismiss()
            }
        }
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        spacing: 12
        // Esc dismisses, from wherever the focus is in the question.
        Keys.onEscapePressed: {
            if (dialog.asking) {
                dialog.questions.dismiss()
            }
        }

        // A Flickable, not a ScrollView: a ScrollView is a pane that screen
        // readers are told has the focus beside the text that has it.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            // Where the keyboard is, plainly: a 2 px frame in the highlight
            // colour around the text while it has the focus, as around a
            // focused choice (the Widgets dialog draws the same).
            Rectangle {
                objectName: "textFocus"
                anchors.fill: parent
                color: "transparent"
                radius: 4
                border.width: 2
                border.color: body.activeFocus ? palette.highlight : "transparent"
            }

            Flickable {
                id: scroller
                anchors.fill: parent
                anchors.margins: 4
                contentWidth: width
                contentHeight: texts.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                ScrollBar.vertical: ScrollBar {}

                ColumnLayout {
                    id: texts
                    width: scroller.width
                    spacing: 12

                    TextEdit {
                        id: heading
                        objectName: "heading"
                        Layout.fillWidth: true
                        visible: text !== ""
                        text: dialog.asking ? dialog.question.heading : ""
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
                        readOnly: true
                        selectByMouse: true
                        activeFocusOnPress: false
                        color: palette.windowText
                        font.bold: true
                        font.pointSize: body.font.pointSize * 1.15
                        // Its role, name and text interface are the dialog
                        // window's to give (ConsentDialogWindow), as for the body.
                    }
                    TextEdit {
                        id: body
                        objectName: "body"
                        Layout.fillWidth: true
                        text: dialog.asking ? dialog.question.body : ""
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
                        readOnly: true
                        selectByMouse: true
                        cursorVisible: false
                        color: palette.windowText
                        activeFocusOnTab: true
                        // The arrow and page keys scroll the text from here.
                        Keys.onUpPressed: scroller.ScrollBar.vertical.decrease()
                        Keys.onDownPressed: scroller.ScrollBar.vertical.increase()
                    }
                }
            }
        }

        GridLayout {
            id: choices
            Layout.fillWidth: true
            // As many equal columns as the labels fit in, else one above
            // the other.
            columns: widest * count + columnSpacing * (count - 1) <= width ? Math.max(count, 1) : 1
            columnSpacing: 6
            rowSpacing: 6
            readonly property int count: dialog.asking ? dialog.question.choices.length : 0
            property real widest: 0

            Repeater {
                id: buttons
                // Each choice with its label and description; the buttons
                // are made again for each question.
                model: dialog.asking ? dialog.question.choices.map(function (value, at) {
                    return {value: value, label: dialog.question.choiceLabels[at],
                            description: dialog.question.choiceDescriptions[at]}
                }) : []
                // What a choice does is the dialog's: the button only says it
                // was pressed.
                onItemAdded: function (index, item) {
                    item.clicked.connect(function () { dialog.questions.answer(item.modelData.value) })
                    choices.widest = Math.max(choices.widest, item.implicitWidth)
                }
                delegate: Button {
                    id: choice
                    required property int index
                    required property var modelData
                    objectName: "choice" + choice.index
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: choice.modelData.label
                    focusPolicy: Qt.StrongFocus
                    // A border every choice has, in the highlight colour
                    // while focused: 2 px, outside the label, moving nothing.
                    background: Rectangle {
                        objectName: "choiceFrame"
                        implicitWidth: 96
                        implicitHeight: 36
                        radius: 4
                        border.width: 2
                        border.color: choice.visualFocus ? choice.palette.highlight : choice.palette.mid
                        color: choice.down ? choice.palette.midlight : choice.hovered ? choice.palette.light
                                                                                      : choice.palette.button
                    }
                    Accessible.name: choice.text
                    Accessible.description: choice.modelData.description
                    // A screen reader's Press: Qt Quick's buttons do
                    // nothing for it unless it is handled.
                    Accessible.onPressAction: choice.clicked()
                    // Enter decides nothing: no button is the default.
                    Keys.onReturnPressed: function (event) { event.accepted = true }
                    Keys.onEnterPressed: function (event) { event.accepted = true }
                }
            }
        }
    }

    // The wait for a slow store: focused, named for what it waits for, and
    // announced.
    Window {
        id: recordingWindow
        objectName: "recording"
        visible: dialog.recording
        modality: Qt.ApplicationModal
        flags: Qt.Dialog
        title: Application.displayName
        width: 320
        height: 100
        onVisibleChanged: {
            if (visible) {
                busy.forceActiveFocus()
            }
        }
        RowLayout {
            anchors.fill: parent
            anchors.margins: 12
            BusyIndicator {
                id: busy
                running: recordingWindow.visible
                focus: true
                activeFocusOnTab: true
                Accessible.role: Accessible.AlertMessage
                Accessible.name: dialog.questions ? dialog.questions.recordingText : ""
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: dialog.questions ? dialog.questions.recordingText : ""
            }
        }
    }

    // The answer could not be recorded, so it was not sent.
    Window {
        id: failure
        objectName: "notRecorded"
        property alias message: failureText.text
        modality: Qt.ApplicationModal
        flags: Qt.Dialog
        title: Application.displayName
        width: 420
        height: failureColumn.implicitHeight + 24
        ColumnLayout {
            id: failureColumn
            anchors.fill: parent
            anchors.margins: 12
            Label {
                id: failureText
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Button {
                id: failureClose
                Layout.alignment: Qt.AlignTrailing
                text: qsTr("Close")
                onClicked: failure.close()
            }
        }
    }
    // The question closed because its policy was decided elsewhere (another
    // window or program): said without holding anything up.
    Window {
        id: elsewhere
        objectName: "decidedElsewhere"
        property alias message: elsewhereText.text
        modality: Qt.NonModal
        flags: Qt.Dialog
        title: Application.displayName
        width: 420
        height: elsewhereColumn.implicitHeight + 24
        ColumnLayout {
            id: elsewhereColumn
            anchors.fill: parent
            anchors.margins: 12
            Label {
                id: elsewhereText
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Button {
                id: elsewhereClose
                Layout.alignment: Qt.AlignTrailing
                text: qsTr("Close")
                onClicked: elsewhere.close()
                Accessible.onPressAction: clicked()
            }
        }
    }
    Connections {
        target: dialog.questions
        function onNotRecorded(policyName, message) {
            failure.message = message
            failure.show()
            failureClose.forceActiveFocus()
        }
        function onDecidedElsewhere(policyName, message) {
            elsewhere.message = message
            elsewhere.show()
        }
    }
}
