#pragma once

class QCoreApplication;

// The toolkit's own texts (the text boxes' context menus with their shortcuts, the message
// boxes' buttons) in the user's language, from the translations folder the toolkit was built
// to read, as every Qt desktop program loads them. The program's own texts are not
// translated: they are the same bytes in every language. Without a translation for the
// language (or without the translations installed) the toolkit's texts stay English.
void loadToolkitTranslations(QCoreApplication& application);
