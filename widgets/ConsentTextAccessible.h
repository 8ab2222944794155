// What a screen reader is told of the consent text's labels: the question a
// heading and the rest a paragraph, each with the Text interface, so that it
// can be read by character, word and sentence and its selection followed.
// (Qt's own interface for a label is a static name, no text to move
// through.) Not installed.
#ifndef CONSENTRY_WIDGETS_CONSENTTEXTACCESSIBLE_H
#define CONSENTRY_WIDGETS_CONSENTTEXTACCESSIBLE_H

class QLabel;

namespace consentry::widgets {

enum class ConsentTextPart { Heading, Paragraph };

// Marks `label` as that part of the consent text; its accessible interface is
// then ours. Call before the label is first shown.
void markConsentText(QLabel* label, ConsentTextPart part);

}  // namespace consentry::widgets

#endif
