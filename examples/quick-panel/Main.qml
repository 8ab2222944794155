// The example's window: a feature that asks before it acts and records what
// it sends under the consent, a settings page
// that lists and withdraws decisions, a history page of receipts with the
// text the person saw, and the consent dialog.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Consentry

ApplicationWindow {
    id: window

    required property ConsentClient client
    required property ConsentQuestions questions

    title: qsTr("Privacy")
    width: 640
    height: 480
    visible: true

    ConsentPolicy {
        id: statistics
        objectName: "statistics"
        client: window.client
        policyName: "UsageStatistics"
        // Allowed once asked: the feature goes on to send.
        onAnswered: function (value) {
            if (statistics.recordUse("weekly-usage", window.destination, window.report()))
                window.sent += 1
        }
    }

    // What the feature sends, and where; recorded before it goes, so that
    // the person can see it (here it is only counted, not uploaded).
    readonly property string destination: "https://telemetry.example.org/v1"
    property int sent: 0
    function report() {
        return JSON.stringify({application: "quick-panel", opened: window.sent + 1})
    }
    function sendStatistics() {
        if (statistics.recordUse("weekly-usage", destination, report()))
            window.sent += 1
        else
            statistics.ask()
    }

    UsesModel {
        id: uses
        objectName: "usesModel"
        client: window.client
        policyName: "UsageStatistics"
    }

    header: TabBar {
        id: pages
        objectName: "pages"
        TabButton { text: qsTr("Features") }
        TabButton { text: qsTr("Your decisions") }
        TabButton { text: qsTr("History") }
    }

    StackLayout {
        anchors.fill: parent
        anchors.margins: 12
        currentIndex: pages.currentIndex

        ColumnLayout {
            Button {
                objectName: "sendStatistics"
                text: statistics.value === "Allow" ? qsTr("Send usage statistics")
                                                   : qsTr("Ask to send usage statistics")
                enabled: !statistics.pending
                onClicked: window.sendStatistics()
                // A screen reader's Press: Qt Quick's buttons do nothing for
                // it unless it is handled.
                Accessible.onPressAction: clicked()
            }
            Label {
                objectName: "status"
                text: qsTr("Usage statistics: %1").arg(statistics.value)
            }
            Label {
                objectName: "sent"
                text: qsTr("Sent %1 time(s); %2 recorded under your consent").arg(window.sent).arg(uses.count)
            }
            Item { Layout.fillHeight: true }
        }

        ListView {
            objectName: "decisions"
            clip: true
            model: DecisionsModel {
                objectName: "decisionsModel"
                client: window.client
            }
            delegate: RowLayout {
                id: row
                required property int index
                required property string policyName
                required property string value
                required property string sourceText
                required property bool withdrawable
                width: ListView.view.width
                Label { text: row.policyName; Layout.fillWidth: true }
                Label { text: row.value }
                Label { text: row.sourceText }
                Button {
                    id: withdraw
                    objectName: "withdraw." + row.policyName
                    text: qsTr("Withdraw")
                    enabled: row.withdrawable
                    Accessible.description: qsTr("Withdraws your decision on %1").arg(row.policyName)
                    // The row's model is the view's: DecisionsModel.
                    onClicked: row.ListView.view.model.withdraw(row.index)
                    Accessible.onPressAction: withdraw.clicked()
                }
            }
        }

        ListView {
            objectName: "history"
            clip: true
            spacing: 8
            model: ReceiptsModel {
                objectName: "receiptsModel"
                client: window.client
            }
            delegate: ColumnLayout {
                id: receipt
                required property var time
                required property string policyName
                required property string event
                required property string answer
                required property string text
                width: ListView.view.width
                Label {
                    font.bold: true
                    text: qsTr("%1: %2 (%3), %4").arg(receipt.policyName).arg(receipt.event).arg(receipt.answer)
                          .arg(Qt.formatDateTime(receipt.time, Locale.ShortFormat))
                }
                Label {
                    Layout.fillWidth: true
                    visible: receipt.text !== ""
                    wrapMode: Text.Wrap
                    text: receipt.text
                }
            }
        }
    }

    ConsentDialog {
        objectName: "consentDialog"
        questions: window.questions
    }
}
