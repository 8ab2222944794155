#include "consentry/widgets/ConsentDialog.h"

#include <algorithm>

#include "ConsentProtocol.h"
#include "ConsentTextView.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QPushButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

namespace consentry::widgets {

namespace {

// The text's pane inside the scroll area. A wrapped text's minimum height
// is the one for its narrowest width, far taller than the text is at the
// width it has; the pane asks for its height at the viewport's width, so
// the text scrolls exactly when it does not fit.
class TextPane : public QWidget {
public:
    QSize minimumSizeHint() const override
    {
        const int width = parentWidget() != nullptr ? parentWidget()->width() : QWidget::width();
        return QSize(0, heightForWidth(width));
    }
};

// `label` broken into lines no wider than `width` at word boundaries (and
// inside a word only when the word alone is wider).
QString wrapped(const QString& label, const QFontMetrics& metrics, int width)
{
    QStringList lines;
    QString line;
    for (const QString& word : label.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString candidate = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        if (metrics.horizontalAdvance(candidate) <= width) {
            line = candidate;
            continue;
        }
        if (!line.isEmpty()) {
            lines.append(line);
        }
        line.clear();
        for (const QChar character : word) {
            if (!line.isEmpty() && metrics.horizontalAdvance(line + character) > width) {
                lines.append(line);
                line.clear();
            }
            line += character;
        }
    }
    if (!line.isEmpty()) {
        lines.append(line);
    }
    return lines.join(QLatin1Char('\n'));
}

// The room a button's frame and padding take from its label.
int buttonChrome(const QPushButton* button)
{
    return button->sizeHint().width() - button->fontMetrics().horizontalAdvance(button->text());
}

}  // namespace

struct CONSENTRY_WIDGETS_NO_EXPORT ConsentDialog::Private {
    // Puts the buttons in as many equal columns as their labels fit in.
    void arrangeButtons(ConsentDialog& dialog, int width);

    QString text;
    ConsentTextView* heading = nullptr;
    ConsentTextView* body = nullptr;
    QScrollArea* scroller = nullptr;
    QGridLayout* buttonGrid = nullptr;
    std::vector<QPushButton*> buttons;
    std::vector<QString> buttonLabels;
    int arrangedWidth = -1;
    QSize limit;
    QSize initialSize;
    bool fitted = false;
    std::string chosen = consentry::protocol::undecided;
};

ConsentDialog::ConsentDialog(const std::string& policyName, const std::string& consentText,
                             const std::vector<std::string>& choices, const engine::ConsentLabels& labels,
                             QWidget* parent)
    : ConsentDialog(consentry::engine::ConsentQuestion(policyName, consentText, choices, labels, std::string()), parent)
{}

ConsentDialog::ConsentDialog(const consentry::engine::ConsentQuestion& question, QWidget* parent)
    : QDialog(parent), d(std::make_unique<Private>())
{
    d->text = QString::fromStdString(question.textBytes());
    d->scroller = new QScrollArea(this);
    d->buttonGrid = new QGridLayout;
    setWindowTitle(question.title());
    setLayoutDirection(question.rightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);

    auto* content = new TextPane;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(8, 8, 8, 8);
    contentLayout->setSpacing(12);
    d->heading = new ConsentTextView(ConsentTextPart::Heading, content);
    d->body = new ConsentTextView(ConsentTextPart::Paragraph, content);
    d->heading->setObjectName(QStringLiteral("heading"));
    d->body->setObjectName(QStringLiteral("body"));
    if (!question.heading().isEmpty()) {
        QFont headingFont = font();
        headingFont.setBold(true);
        headingFont.setPointSizeF(headingFont.pointSizeF() * 1.15);
        d->heading->setFont(headingFont);
        d->heading->setPlainText(question.heading());
    } else {
        d->heading->hide();
    }
    d->body->setPlainText(question.body());
    contentLayout->addWidget(d->heading);
    contentLayout->addWidget(d->body);
    contentLayout->addStretch(1);

    d->scroller->setWidget(content);
    d->scroller->setWidgetResizable(true);
    d->scroller->setFrameShape(QFrame::NoFrame);
    d->scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The arrow and page keys scroll the d->text from here.
    d->scroller->setFocusPolicy(Qt::StrongFocus);
    // The pane has the focus, not its viewport as well: a screen reader is
    // told of one focused object.
    d->scroller->viewport()->setFocusProxy(nullptr);
    // Named for what it holds; the text itself is said once, by the
    // heading and the body inside it.
    d->scroller->setAccessibleName(windowTitle());
    d->scroller->setObjectName(QStringLiteral("consentText"));

    const QStringList labels = question.choiceLabels();
    const QStringList descriptions = question.choiceDescriptions();
    for (std::size_t i = 0; i < question.choiceValues().size(); ++i) {
        const std::string& choice = question.choiceValues()[i];
        const QString& label = labels[static_cast<qsizetype>(i)];
        auto* button = new QPushButton(label, this);
        // Found by it, in the order offered, as a style sheet or a test finds a part.
        button->setObjectName(QStringLiteral("choice%1").arg(i));
        // No button is the default, so Enter cannot decide for the person.
        button->setAutoDefault(false);
        button->setDefault(false);
        button->setFocusPolicy(Qt::StrongFocus);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        button->setAccessibleName(label);
        button->setAccessibleDescription(descriptions[static_cast<qsizetype>(i)]);
        connect(button, &QPushButton::clicked, this, [this, choice] {
            d->chosen = choice;
            accept();
        });
        d->buttons.push_back(button);
        d->buttonLabels.push_back(label);
    }
    // Where the keyboard is, plainly, whatever the style draws: the focus is
    // the colour of a border every choice has, outside its padding, so that
    // focusing a button moves and covers nothing of its label.
    setStyleSheet(
        QStringLiteral("QPushButton { border: 2px solid palette(mid); border-radius: 4px; padding: 5px 12px;"
                       " background: palette(button); color: palette(button-text); outline: none; }"
                       "QPushButton:hover { background: palette(light); }"
                       "QPushButton:pressed { background: palette(midlight); }"
                       "QPushButton:focus { border-color: palette(highlight); }"
                       "QScrollArea { border: 2px solid transparent; }"
                       "QScrollArea:focus { border-color: palette(highlight); }"));

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->addWidget(d->scroller, 1);
    layout->addLayout(d->buttonGrid);

    // As wide as reads well, as tall as the d->text needs (see showEvent),
    // within the screen; beyond that the d->text scrolls.
    d->limit = QSize(620, 520);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        d->limit = d->limit.boundedTo(screen->availableGeometry().size() * 0.9);
    }
    d->arrangeButtons(*this, d->limit.width());
    setMinimumSize(QSize(200, 140).boundedTo(d->limit));
    resize(d->limit.width(), d->limit.height() / 2);
    d->initialSize = size();
    d->scroller->setFocus(Qt::OtherFocusReason);
}

ConsentDialog::~ConsentDialog() = default;

const std::string& ConsentDialog::answer() const
{
    return d->chosen;
}

const QString& ConsentDialog::consentText() const
{
    return d->text;
}

void ConsentDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A size the host chose stays.
    if (d->fitted || size() != d->initialSize) {
        return;
    }
    d->fitted = true;
    // Only once shown and laid out are the fonts, the style and the width
    // of the d->text final, and with them the height the d->text takes.
    QTimer::singleShot(0, this, [this] {
        const int needed = d->scroller->widget()->heightForWidth(d->scroller->viewport()->width());
        const int chrome = height() - d->scroller->viewport()->height();
        // Placed at its first height, it is placed again at the height it
        // takes: over the centre of its window (frame over frame, as the
        // window manager draws them), else where its centre was; on the
        // screen either way.
        const QPoint centre = geometry().center();
        resize(width(), std::clamp(needed + chrome, minimumHeight(), d->limit.height()));
        const QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
        QPoint place = pos() + (centre - geometry().center());
        if (window != nullptr && window->isVisible()) {
            const QRect frame = frameGeometry();
            place = window->frameGeometry().center() - QPoint(frame.width() / 2, frame.height() / 2);
        }
        if (const QScreen* screen = this->screen()) {
            const QRect room = screen->availableGeometry();
            place.setX(
                std::clamp(place.x(), room.left(), std::max(room.left(), room.right() - frameGeometry().width())));
            place.setY(
                std::clamp(place.y(), room.top(), std::max(room.top(), room.bottom() - frameGeometry().height())));
        }
        move(place);
    });
}

void ConsentDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    d->arrangeButtons(*this, event->size().width());
}

void ConsentDialog::Private::arrangeButtons(ConsentDialog& dialog, int width)
{
    if (width == arrangedWidth || buttons.empty()) {
        return;
    }
    arrangedWidth = width;
    const int spacing = std::max(buttonGrid->horizontalSpacing(), 6);
    const int margins = 24;
    const int available = std::max(width - margins, 40);
    const int count = static_cast<int>(buttons.size());
    int widest = 0;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        buttons[i]->setText(buttonLabels[i]);
        widest =
            std::max(widest, buttonChrome(buttons[i]) + buttons[i]->fontMetrics().horizontalAdvance(buttonLabels[i]));
    }
    // The most columns in which every label fits whole: equal buttons, so
    // the widest label decides.
    int columns = 1;
    for (int candidate = count; candidate > 1; --candidate) {
        if ((available - (candidate - 1) * spacing) / candidate >= widest) {
            columns = candidate;
            break;
        }
    }
    const int buttonWidth = (available - (columns - 1) * spacing) / columns;
    while (QLayoutItem* item = buttonGrid->takeAt(0)) {
        delete item;
    }
    for (int i = 0; i < count; ++i) {
        QPushButton* button = buttons[static_cast<std::size_t>(i)];
        const QString& label = buttonLabels[static_cast<std::size_t>(i)];
        if (buttonChrome(button) + button->fontMetrics().horizontalAdvance(label) > buttonWidth) {
            button->setText(wrapped(label, button->fontMetrics(), std::max(buttonWidth - buttonChrome(button), 10)));
        }
        buttonGrid->addWidget(button, i / columns, i % columns);
    }
    for (int column = 0; column < count; ++column) {
        buttonGrid->setColumnStretch(column, column < columns ? 1 : 0);
    }
    // Tab goes through the buttons in reading order, from the text.
    QWidget* previous = scroller;
    for (QPushButton* button : buttons) {
        dialog.setTabOrder(previous, button);
        previous = button;
    }
}

}  // namespace consentry::widgets
