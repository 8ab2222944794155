// The example as a person uses it: the feature asks through the Qt Quick
// dialog (Enter decides nothing, a button does, Esc dismisses), the
// settings page shows and withdraws the decision, and the history page
// lists each receipt with the text that was shown.
import QtQuick
import QtTest
import Consentry

TestCase {
    id: test
    name: "QuickPanel"
    when: windowShown

    Component {
        id: loadedSpy
        SignalSpy { signalName: "loaded" }
    }

    // WCAG's contrast ratio of two colours.
    function contrast(one, other) {
        function luminance(colour) {
            function channel(value) {
                return value <= 0.04045 ? value / 12.92 : Math.pow((value + 0.055) / 1.055, 2.4)
            }
            return 0.2126 * channel(colour.r) + 0.7152 * channel(colour.g) + 0.0722 * channel(colour.b)
        }
        const lighter = Math.max(luminance(one), luminance(other))
        const darker = Math.min(luminance(one), luminance(other))
        return (lighter + 0.05) / (darker + 0.05)
    }

    function openWindow() {
        const component = Qt.createComponent("qrc:/QuickPanel/Main.qml")
        compare(component.status, Component.Ready, component.errorString())
        const window = createTemporaryObject(component, test,
                                             {client: consentClient, questions: consentQuestions})
        verify(window)
        return window
    }

    function test_askWithdrawAndHistory() {
        const window = openWindow()
        const statistics = findChild(window, "statistics")
        const dialog = findChild(window, "consentDialog")
        const receipts = findChild(window, "receiptsModel")
        compare(statistics.value, "Prompt")
        compare(dialog.visible, false)

        mouseClick(findChild(window, "sendStatistics"))
        tryCompare(dialog, "visible", true)
        compare(dialog.title, "Consent for UsageStatistics")
        compare(dialog.transientParent, window)
        verify(statistics.pending)
        const heading = findChild(dialog, "heading")
        const body = findChild(dialog, "body")
        // Their roles and text, as a screen reader reads them, are checked
        // over AT-SPI (tests/accessibility/quick_dialog_over_atspi.py).
        verify(heading.text.length > 0)
        // Keys go to the dialog's window, as they do once it is shown.
        dialog.requestActivate()
        tryCompare(dialog, "active", true)
        verify(body.activeFocus, "the focus starts on the text")
        // And is drawn there: 2 px in a colour of 3:1 at least against the
        // window's.
        const textFocus = findChild(dialog.contentItem, "textFocus")
        compare(textFocus.border.width, 2)
        compare(textFocus.border.color, dialog.palette.highlight)
        verify(contrast(textFocus.border.color, dialog.palette.window) >= 3,
               "focus contrast " + contrast(textFocus.border.color, dialog.palette.window))
        verify(body.text.length > 0)

        // Enter on a focused choice decides nothing.
        // The choices are made by a Repeater: found among the visual items.
        const allow = findChild(dialog.contentItem, "choice0")
        compare(allow.text, "Allow")
        allow.forceActiveFocus()
        verify(allow.activeFocus)
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Enter)
        wait(50)
        verify(dialog.visible)
        // Tab moves on to the next choice; Space there chooses it (checked
        // below with a click on Allow instead, to keep the decision).
        keyClick(Qt.Key_Tab)
        const deny = findChild(dialog.contentItem, "choice1")
        verify(deny.activeFocus)
        compare(deny.background.border.width, 2)
        compare(deny.background.border.color, dialog.palette.highlight)
        verify(allow.background.border.color !== dialog.palette.highlight, "only the focused choice is marked")
        compare(textFocus.border.color, Qt.rgba(0, 0, 0, 0))
        compare(statistics.value, "Prompt")

        mouseClick(allow)
        tryCompare(statistics, "value", "Allow")
        compare(statistics.pending, false)
        compare(dialog.visible, false)
        tryCompare(receipts, "count", 1)
        // Allowed, the feature sent, and recorded it first; sent again, no
        // question.
        const uses = findChild(window, "usesModel")
        tryCompare(uses, "count", 1)
        mouseClick(findChild(window, "sendStatistics"))
        tryCompare(uses, "count", 2)
        compare(dialog.visible, false)
        compare(findChild(window, "sent").text, "Sent 2 time(s); 2 recorded under your consent")

        // The settings page withdraws it.
        findChild(window, "pages").currentIndex = 1
        let withdraw = null
        tryVerify(function () {
            withdraw = findChild(window.contentItem, "withdraw.UsageStatistics")
            return withdraw !== null && withdraw.enabled
        })
        waitForRendering(window.contentItem)
        mouseClick(withdraw)
        tryCompare(statistics, "value", "Prompt")
        tryCompare(receipts, "count", 2)
        // Withdrawn, nothing is sent: the feature asks again instead.
        compare(statistics.recordUse("weekly-usage", window.destination, "{}"), false)
        compare(uses.count, 2)

        // Esc dismisses: the policy stays undecided, and the dismissal is
        // a receipt of its own, newest first with the text shown.
        statistics.ask()
        tryCompare(dialog, "visible", true)
        dialog.requestActivate()
        tryCompare(dialog, "active", true)
        keyClick(Qt.Key_Escape)
        tryCompare(dialog, "visible", false)
        tryCompare(receipts, "count", 3)
        compare(statistics.value, "Prompt")
        findChild(window, "pages").currentIndex = 2
        const history = findChild(window, "history")
        // The delegates are made once the page is laid out.
        tryVerify(function () {
            history.forceLayout()
            return history.count === 3 && history.itemAtIndex(2) !== null
        })
        compare(history.itemAtIndex(0).event, "dismissed")
        compare(history.itemAtIndex(1).event, "withdrawn")
        compare(history.itemAtIndex(1).text, "")
        compare(history.itemAtIndex(2).event, "given")
        verify(history.itemAtIndex(0).text.startsWith("Help us improve"))
        compare(history.itemAtIndex(0).text, history.itemAtIndex(2).text)
    }

    // Closing the application's window with a question open dismisses it,
    // with its receipt, so that the application can end.
    function test_closingTheWindowDismissesTheQuestion() {
        const window = openWindow()
        const statistics = findChild(window, "statistics")
        const dialog = findChild(window, "consentDialog")
        const receipts = findChild(window, "receiptsModel")
        // The rows come a moment after the window is made.
        const loaded = createTemporaryObject(loadedSpy, test, {target: receipts})
        loaded.wait(5000)
        const before = receipts.count
        statistics.ask()
        tryCompare(dialog, "visible", true)
        window.close()
        tryCompare(dialog, "visible", false)
        tryCompare(consentQuestions, "pendingRequests", 0)
        compare(statistics.value, "Prompt")
        tryCompare(receipts, "count", before + 1)
    }
}
