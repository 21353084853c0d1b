#pragma once

#include <QByteArray>
#include <QString>

#include "report/ReportModel.h"

// Reads report templates (our XML format, described in docs/TEMPLATES.md) into the template model.
// Callable from any thread; touches no shared state.

// Reads and parses a template file. Raises EReportError naming the file when it cannot be read,
// and naming file, line and fault when it is malformed.
TReportTemplate LoadTemplateFile(const QString& fileName);

// Parses template content. fileName names the source in messages; pictures given by file name are
// looked up relative to baseFolder. Raises EReportError naming file, line and fault.
TReportTemplate ParseTemplate(const QByteArray& content, const QString& fileName,
                              const QString& baseFolder);
