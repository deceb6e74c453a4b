Option Explicit
Dim known
known = 1
Console.WriteLine "before"
    unknown = known + 1
Console.WriteLine "not reached"
