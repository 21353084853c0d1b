#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What a poppler tool (pdftotext, pdfinfo) prints for a PDF, given its options before the file;
// empty, with the tool's complaint as a warning, when it cannot read it.
QString PopplerOutput(const QString& tool, const QByteArray& pdf, const QStringList& options = {});

// The text of a PDF as pdftotext reads it; empty when it cannot be read.
QString PdfText(const QByteArray& pdf, const QStringList& options = {});
