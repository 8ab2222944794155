// The "Consentry" module as any QML file imports it: its types exist, a
// policy without a client reads "Prompt" and says why it cannot ask, and the
// models and the dialog can be made with nothing to show.
import QtQuick
import QtTest
import Consentry

TestCase {
    name: "ConsentryModule"

    ConsentPolicy {
        id: orphan
        policyName: "UsageStatistics"
    }
    SignalSpy {
        id: failures
        target: orphan
        signalName: "failed"
    }
    DecisionsModel {
        id: decisions
    }
    ReceiptsModel {
        id: receipts
        policyName: "UsageStatistics"
    }
    UsesModel {
        id: uses
        policyName: "UsageStatistics"
    }
    ConsentDialog {
        id: dialog
    }

    function test_aPolicyWithoutAClient() {
        compare(orphan.value, "Prompt")
        compare(orphan.decided, false)
        compare(orphan.pending, false)
        orphan.ask()
        compare(failures.count, 1)
        verify(failures.signalArguments[0][0].length > 0)
        compare(orphan.pending, false)
        // Nothing may be sent under a policy nobody can read.
        compare(orphan.recordUse("weekly", "https://stats.example/v1", "{}"), false)
        compare(failures.count, 2)
    }

    function test_modelsAndDialogWithNothingToShow() {
        compare(decisions.count, 0)
        compare(receipts.count, 0)
        compare(receipts.policyName, "UsageStatistics")
        compare(uses.count, 0)
        compare(uses.policyName, "UsageStatistics")
        compare(decisions.withdraw(0), false)
        compare(dialog.visible, false)
        compare(dialog.asking, false)
        // Modeless unless the application asks otherwise.
        compare(dialog.modality, Qt.NonModal)
    }
}
