// Dates, times and numbers in the user's locale. The locale is always left to the engine
// (undefined): a locale name such as "C" from the environment would make Intl throw.

const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium" });
const countFormat = new Intl.NumberFormat(undefined, { useGrouping: true, maximumFractionDigits: 0 });
const hoursFormat = new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 });

/** A date in the medium date style; an unreadable value gives "". */
export function formatDate(value: string | number | Date): string {
  const date = value instanceof Date ? value : new Date(value);
  return Number.isNaN(date.getTime()) ? "" : dateFormat.format(date);
}

/** A count with digit grouping. */
export function formatCount(value: number): string {
  return countFormat.format(value);
}

/** A duration in hours with at most one fraction digit. */
export function formatHours(hours: number): string {
  return hoursFormat.format(hours);
}

const hourUnitFormat = new Intl.NumberFormat(undefined, { style: "unit", unit: "hour", unitDisplay: "short", maximumFractionDigits: 1 });

/** Hours with the locale's short hour unit and at most one fraction digit ("12.5 hr"). */
export function formatHourUnit(hours: number): string {
  return hourUnitFormat.format(hours);
}

/** A full date and time in the locale's form; an unreadable value gives "". */
export function formatDateTime(value: string | number | Date): string {
  const date = value instanceof Date ? value : new Date(value);
  return Number.isNaN(date.getTime()) ? "" : date.toLocaleString();
}

/** The ISO form of a readable date for `<time dateTime>`, else undefined. */
export function isoDate(value: string | number): string | undefined {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? undefined : date.toISOString();
}
