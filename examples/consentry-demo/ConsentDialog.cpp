/*
 * Builds the whole window in the constructor: a text view that takes the spare height, above a row
 * with one button for each choice. A click stores that button's choice and then accepts the
 * dialog, so a handler of finished() can already read answer(). Closing the window in another way
 * leaves the initial answer in place.
 */
#include "ConsentDialog.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

QString fromUtf8(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

ConsentDialog::ConsentDialog(const std::string& policyName, const std::string& consentText,
                             const std::vector<std::string>& choices, const ConsentLabels& labels, QWidget* parent)
    : QDialog(parent), text(new QPlainTextEdit(this))
{
    setWindowTitle(fromUtf8(ConsentLabels::filled(labels.dialogTitle, "policy", policyName)));
    // QPlainTextEdit knows no markup: "<b>" and "<a href=...>" are characters.
    text->setPlainText(fromUtf8(consentText));
    text->setReadOnly(true);
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // With the horizontal scroll bar off, a word longer than the line has to break inside, or its
    // end would be out of reach.
    text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setFocusPolicy(Qt::StrongFocus);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));

    auto* row = new QHBoxLayout;
    row->addStretch();
    for (const std::string& choice : choices) {
        auto* button = new QPushButton(fromUtf8(labels.labelFor(choice)), this);
        // No button is the default, so Enter cannot decide for the person.
        button->setAutoDefault(false);
        button->setDefault(false);
        button->setFocusPolicy(Qt::StrongFocus);
        // The choice is captured by value because the loop variable is gone when the click comes.
        // It is stored before accept(), which emits finished() before it returns.
        connect(button, &QPushButton::clicked, this, [this, choice] {
            chosen = choice;
            accept();
        });
        // The same stretch factor for each button shares the row's width evenly among them.
        row->addWidget(button, 1);
        buttons.push_back(button);
    }
    row->addStretch();

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text, 1);
    layout->addLayout(row);

    // Small enough for a small screen; the text scrolls within it.
    QSize size(640, 460);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize available = screen->availableGeometry().size();
        // Each side is limited separately to nine tenths of the free area: 600x400 gives 540x360,
        // while 1920x1080 keeps 640x460.
        size = size.boundedTo(available * 0.9);
    }
    // The minimum is limited too, so that it cannot force the window past a very small screen.
    setMinimumSize(QSize(240, 160).boundedTo(size));
    resize(size);
    text->setFocus(Qt::OtherFocusReason);
}
