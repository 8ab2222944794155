// ConsentDialog: one consent request shown as a window.
//
// The consent text is shown as plain text, never as rich text or links,
// decoded as UTF-8 (invalid bytes show as replacement characters), in a
// read-only view that scrolls. There is one button per choice, equally
// prominent, none of them the default: Enter alone decides nothing, and the
// focus starts on the text, not on a button. Esc or closing the window
// answers "Prompt", which leaves the policy undecided. The window fits the
// screen it opens on.
#ifndef CONSENTRY_DEMO_CONSENTDIALOG_H
#define CONSENTRY_DEMO_CONSENTDIALOG_H

#include <string>
#include <vector>

#include <QDialog>

#include "ConsentLabels.h"

class QPlainTextEdit;
class QPushButton;

class ConsentDialog : public QDialog {
public:
    ConsentDialog(const std::string& policyName, const std::string& consentText,
                  const std::vector<std::string>& choices, const ConsentLabels& labels, QWidget* parent = nullptr);

    // The choice whose button was pressed, or "Prompt" when the window was
    // closed without one.
    const std::string& answer() const { return chosen; }

    QPlainTextEdit* textView() const { return text; }
    const std::vector<QPushButton*>& choiceButtons() const { return buttons; }

private:
    QPlainTextEdit* text;
    std::vector<QPushButton*> buttons;
    std::string chosen = "Prompt";
};

#endif
