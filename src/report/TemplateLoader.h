#pragma once

#include <QByteArray>
#include <QString>

#include "report/ReportModel.h"

// Reads report templates (our XML format, described in docs/TEMPLATES.md) into the template model.
// Callable from any thread; touches no shared state.

// Bounds of a template, so that no template can hold a print cycle for long or lay a ticket out
// that no printer can take: its size, its number of objects and its page's width.
constexpr qint64 KMaxTemplateBytes = 2 * 1024 * 1024;
constexpr int KMaxTemplateObjects = 20000;
constexpr double KMinPageWidthMm = 20.0;

// Reads and parses a template file. Raises EReportError naming the file when it cannot be read,
// is larger than KMaxTemplateBytes, and naming file, line and fault when it is malformed or
// beyond the bounds above.
TReportTemplate LoadTemplateFile(const QString& fileName);

// Parses template content. fileName names the source in messages; pictures given by file name are
// looked up relative to baseFolder. Raises EReportError naming file, line and fault.
TReportTemplate ParseTemplate(const QByteArray& content, const QString& fileName,
                              const QString& baseFolder);
