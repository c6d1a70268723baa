/*
 * Adds and compares audit counters field by field, and builds a report's totals from its rows with
 * that addition. A new counter has to be entered in both operators, or totals and comparisons
 * would leave it out.
 */
#include "core/machine_report.h"

AuditCounters& AuditCounters::operator+=(const AuditCounters& other) {
  soldUnits += other.soldUnits;
  soldValue += other.soldValue;
  prepaidUnits += other.prepaidUnits;
  prepaidValue += other.prepaidValue;
  acceptedUnits += other.acceptedUnits;
  acceptedValue += other.acceptedValue;
  handedOutUnits += other.handedOutUnits;
  releasedUnits += other.releasedUnits;
  return *this;
}

bool operator==(const AuditCounters& a, const AuditCounters& b) {
  return a.soldUnits == b.soldUnits && a.soldValue == b.soldValue &&
         a.prepaidUnits == b.prepaidUnits && a.prepaidValue == b.prepaidValue &&
         a.acceptedUnits == b.acceptedUnits &&
         a.acceptedValue == b.acceptedValue &&
         a.handedOutUnits == b.handedOutUnits &&
         a.releasedUnits == b.releasedUnits;
}

void AuditReport::sumTotals() {
  // Starting from zero lets a repeated call give the same totals instead of doubling them.
  lifetimeTotal = AuditCounters();
  sinceResetTotal = AuditCounters();
  for (const AuditRow& row : items) {
    lifetimeTotal += row.lifetime;
    sinceResetTotal += row.sinceReset;
  }
}
