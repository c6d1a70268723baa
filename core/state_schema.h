#ifndef DVM_CORE_STATE_SCHEMA_H_
#define DVM_CORE_STATE_SCHEMA_H_

// The state file's schema, in SQL: the one place it is written. Read by the
// state store and by the tools that build large files for benchmarks.
namespace state_schema {

inline constexpr int kSchemaVersion = 2;

inline constexpr char kSalesTable[] =
    "CREATE TABLE sales("
    "  number INTEGER PRIMARY KEY,"
    "  sale_id TEXT NOT NULL,"
    "  sale_time TEXT NOT NULL,"
    "  item_code TEXT NOT NULL,"
    "  item_name TEXT NOT NULL,"
    "  item_price INTEGER NOT NULL CHECK (typeof(item_price) = 'integer'"
    "    AND item_price >= 0),"
    "  item_num INTEGER NOT NULL CHECK (typeof(item_num) = 'integer'"
    "    AND item_num >= 0),"
    "  total_price INTEGER NOT NULL CHECK (typeof(total_price) = 'integer'"
    "    AND total_price >= 0),"
    "  prepaid_for INTEGER CHECK (prepaid_for IS NULL OR"
    "    (typeof(prepaid_for) = 'integer' AND prepaid_for >= 0)),"
    "  cert_code TEXT,"
    "  redeemed INTEGER NOT NULL DEFAULT 0 CHECK (redeemed IN (0, 1)),"
    "  released INTEGER NOT NULL DEFAULT 0 CHECK (released IN (0, 1)),"
    "  from_dvm INTEGER,"
    "  recorded_at INTEGER);";

inline constexpr char kSchemaRest[] =
    "CREATE TABLE stock("
    "  item_code TEXT PRIMARY KEY,"
    "  units INTEGER NOT NULL CHECK (typeof(units) = 'integer'"
    "    AND units BETWEEN 0 AND 2147483647));"
    "CREATE INDEX sales_held ON sales(cert_code)"
    "  WHERE prepaid_for = 0 AND redeemed = 0 AND released = 0;"
    "CREATE TABLE events("
    "  number INTEGER PRIMARY KEY,"
    "  at TEXT NOT NULL,"
    "  kind TEXT NOT NULL,"
    "  item_code TEXT,"
    "  units INTEGER,"
    "  value INTEGER,"
    "  peer INTEGER,"
    "  cert_code TEXT,"
    "  result TEXT,"
    "  detail TEXT,"
    "  source TEXT);"
    "CREATE TABLE counters("
    "  scope TEXT NOT NULL CHECK (scope IN ('lifetime', 'since_reset')),"
    "  item_code TEXT NOT NULL,"
    "  sold_units INTEGER NOT NULL DEFAULT 0 CHECK (sold_units >= 0),"
    "  sold_value INTEGER NOT NULL DEFAULT 0 CHECK (sold_value >= 0),"
    "  prepaid_units INTEGER NOT NULL DEFAULT 0 CHECK (prepaid_units >= 0),"
    "  prepaid_value INTEGER NOT NULL DEFAULT 0 CHECK (prepaid_value >= 0),"
    "  accepted_units INTEGER NOT NULL DEFAULT 0 CHECK (accepted_units >= 0),"
    "  accepted_value INTEGER NOT NULL DEFAULT 0 CHECK (accepted_value >= 0),"
    "  handed_out_units INTEGER NOT NULL DEFAULT 0"
    "    CHECK (handed_out_units >= 0),"
    "  released_units INTEGER NOT NULL DEFAULT 0 CHECK (released_units >= 0),"
    "  PRIMARY KEY (scope, item_code));"
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);";

// The audit counters that the sales table adds up to, for both scopes.
inline constexpr char kCountersFromSales[] =
    "INSERT INTO counters(scope, item_code, sold_units, sold_value,"
    "  prepaid_units, prepaid_value, accepted_units, accepted_value,"
    "  handed_out_units)"
    "  SELECT s.scope, item_code,"
    "    total(CASE WHEN prepaid_for IS NULL THEN item_num END),"
    "    total(CASE WHEN prepaid_for IS NULL THEN total_price END),"
    "    total(CASE WHEN prepaid_for > 0 THEN item_num END),"
    "    total(CASE WHEN prepaid_for > 0 THEN total_price END),"
    "    total(CASE WHEN prepaid_for = 0 THEN item_num END),"
    "    total(CASE WHEN prepaid_for = 0 THEN total_price END),"
    "    total(CASE WHEN prepaid_for = 0 AND redeemed = 1 THEN item_num END)"
    "  FROM sales, (SELECT 'lifetime' AS scope UNION ALL"
    "    SELECT 'since_reset') AS s GROUP BY s.scope, item_code;";

// Version 1 had stock(item_code, units) and sales without released,
// from_dvm and recorded_at. The sales are copied into the new table, the
// counters are derived from them, and a stock row that is not a count is
// refused by the new table's CHECK.
inline constexpr char kMigrateFromVersion1[] =
    "ALTER TABLE stock RENAME TO stock_v1;"
    "ALTER TABLE sales RENAME TO sales_v1;"
    "%SALES%%REST%"
    "INSERT INTO stock(item_code, units) SELECT item_code, units FROM stock_v1;"
    "INSERT INTO sales(number, sale_id, sale_time, item_code, item_name,"
    "  item_price, item_num, total_price, prepaid_for, cert_code, redeemed,"
    "  released, from_dvm, recorded_at)"
    "  SELECT number, sale_id, sale_time, item_code, item_name, item_price,"
    "    item_num, total_price, prepaid_for, cert_code, redeemed, 0, NULL,"
    "    CAST(substr(sale_id, 6) AS INTEGER) FROM sales_v1;"
    "DROP TABLE stock_v1;"
    "DROP TABLE sales_v1;"
    "%COUNTERS%"
    "INSERT INTO meta(key, value) VALUES ('migrated_from', '1');";

}  // namespace state_schema

#endif  // DVM_CORE_STATE_SCHEMA_H_
