Dim a
ReDim a(10)
On Error Resume Next
ReDim a(100000, 100000)
Console.WriteLine "trapped " & Err.Number & " " & Err.Description & ", old array kept: " & UBound(a)
On Error GoTo 0
ReDim Preserve a(2000000000)
