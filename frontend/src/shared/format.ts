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
