#ifndef DATABASE_IDBBASE_H
#define DATABASE_IDBBASE_H

// A database of the unit, as the data server reads it. One use is OpenDb, one or
// more queries (ExecQuery, the field reads while not Eof, NextRow, Finalize),
// CloseDb; a use begins and ends within one operation of the caller. Any
// operation may throw CppSQLite3Exception.
class IDbBase {
public:
  // Begins a use; a null path means the path the database was attached with.
  // False when the file cannot be opened (it is never created).
  virtual bool OpenDb(const char* path, int flags) = 0;
  // Ends the use, releasing any query still open.
  virtual void CloseDb() = 0;
  // Runs a SELECT; the result is positioned on its first row. Returns the query handle.
  virtual int ExecQuery(const char* sql, int flags) = 0;
  virtual bool Eof(int iqry) = 0;
  virtual void NextRow(int iqry) = 0;
  virtual void Finalize(int iqry) = 0;
  virtual int FieldCount(int iqry) = 0;
  // The current row's column by 0-based position or by name.
  virtual int GetIntField(int iqry, int column) = 0;
  virtual int GetIntField(int iqry, const char* name) = 0;
  // Valid until the next NextRow or Finalize of that query. NULL reads as "".
  virtual const char* GetTextField(int iqry, int column) = 0;
  virtual const char* GetTextField(int iqry, const char* name) = 0;
  virtual ~IDbBase() {}
};

#endif
