Dim o, n
On Error Resume Next
n = 5
n.Foo
Console.WriteLine Err.Number & " " & Err.Description
Err.Clear
o.Bar = 1
Console.WriteLine Err.Number & " " & Err.Description
Err.Clear
Set o = Nothing
o.Bar
Console.WriteLine Err.Number & " " & Err.Description
Err.Clear
Set o = CreateObject("Scripting.Dictionary")
o.NoSuchMember
Console.WriteLine Err.Number & " " & Err.Description
Err.Clear
Set n = 5
Console.WriteLine Err.Number & " " & Err.Description
Err.Clear
Console.WriteLine Len("a", "b")
Console.WriteLine Err.Number & " " & Err.Description
