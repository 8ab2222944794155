// ConsentDialog: one consent question in a window of its own.
//
// The consent text is shown as plain text, never as rich text or links,
// decoded as UTF-8 (invalid bytes show as replacement characters, control
// characters as boxes). Its first paragraph, when more follow, reads as the
// heading; the rest is body text. The text can be selected with the mouse
// and copied, but shows no caret. It wraps at word boundaries, and inside a
// word only where the word alone is wider than the line, so that every
// character can be seen. The window fits its text up to a limit
// and scrolls beyond it.
//
// There is one button per choice, all of equal weight and none of them the
// default: Enter decides nothing, and the focus starts on the text. Buttons
// keep their full labels: they share a row while they fit, and otherwise
// stack in as many columns as fit, wrapping a label that is longer than a
// button is wide. Space on a focused button chooses it. Esc or closing the
// window answers "Prompt", which leaves the policy undecided.
//
// Its parts carry object names, for a style sheet or a test: "consentText"
// (the scrolling area of the text, where the focus starts), in it "heading"
// (hidden when the text has one paragraph) and "body", each read-only plain
// text, and "choice0", "choice1", … (the buttons, in the order offered).
//
// Create, show and destroy it on the GUI thread.
#ifndef CONSENTRY_WIDGETS_CONSENTDIALOG_H
#define CONSENTRY_WIDGETS_CONSENTDIALOG_H

#include <memory>
#include <string>
#include <vector>

#include <QDialog>
#include <QString>

#include "consentry/engine/ConsentLabels.h"
#include "consentry/engine/ConsentQuestions.h"
#include "consentry/widgets/WidgetsExport.h"

namespace consentry::widgets {

class CONSENTRY_WIDGETS_EXPORT ConsentDialog : public QDialog {
    Q_OBJECT

public:
    // Laid out in the question's direction (ConsentQuestion::rightToLeft()).
    explicit ConsentDialog(const consentry::engine::ConsentQuestion& question, QWidget* parent = nullptr);
    // The question about `policyName`, in the direction of the text's first
    // letters.
    ConsentDialog(const std::string& policyName, const std::string& consentText,
                  const std::vector<std::string>& choices, const engine::ConsentLabels& labels,
                  QWidget* parent = nullptr);
    ~ConsentDialog() override;

    // The choice whose button was pressed, or "Prompt" when the window was
    // closed without one.
    const std::string& answer() const;

    // The whole consent text as shown, decoded.
    const QString& consentText() const;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::widgets

#endif
