' Endless recursion ends in error 28, never in a crash.
Function Deeper(n)
  Deeper = Deeper(n + 1)
End Function
Dim depth
On Error Resume Next
depth = Deeper(0)
Console.WriteLine "trapped " & Err.Number & " " & Err.Description
On Error GoTo 0
Console.WriteLine Deeper(0)
