// ConsentTextView: a part of the consent text as the dialog shows it: plain
// text, never rich text or links; selectable with the mouse and copied
// exactly, with no caret; wrapped at word boundaries and, where one word is
// wider than the line (a long identifier, an address), anywhere inside it,
// so that every character can be seen. It asks for the height its text
// takes at the width it has and never scrolls itself: the dialog's pane
// does.
//
// To a screen reader it is the question's heading or a paragraph, with the
// Text interface, so that it can be read by character, word and sentence
// and its selection followed, and said once. Not installed.
#ifndef CONSENTRY_WIDGETS_CONSENTTEXTVIEW_H
#define CONSENTRY_WIDGETS_CONSENTTEXTVIEW_H

#include <QTextEdit>

namespace consentry::widgets {

enum class ConsentTextPart { Heading, Paragraph };

class ConsentTextView : public QTextEdit {
public:
    ConsentTextView(ConsentTextPart part, QWidget* parent);

    ConsentTextPart part() const { return textPart; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    // The pane scrolls the text, not this view.
    void wheelEvent(QWheelEvent* event) override;

private:
    ConsentTextPart textPart;
};

}  // namespace consentry::widgets

#endif
