' The same values in the locale given on the command line (see locale_dates_de.vbs for de-DE).
Dim d
d = #3/13/2020 2:30:15 PM#
Console.WriteLine CStr(d)
Console.WriteLine CStr(1234.5)
Console.WriteLine FormatNumber(1234567.891, 2)
Console.WriteLine FormatCurrency(-3.5)
Console.WriteLine FormatDateTime(d, vbLongDate)
Console.WriteLine MonthName(3) & " " & WeekdayName(Weekday(d))
Console.WriteLine CDbl("2.5") * 2
Console.WriteLine DateAdd("m", 1, #1/31/2020#)
