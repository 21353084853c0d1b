#pragma once

#include <QString>

// The text without blanks and control characters (code points up to 32) at either end: how the
// suite trims names, remarks and answers.
QString TrimControl(const QString& text);
